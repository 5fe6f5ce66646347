#pragma once
// The simulated desktop that answers every platform call (docs/scene-format.md).
//
// Use from the program and the web host:
//   auto desk = std::make_shared<platform::sim::Desktop>();   // the default, empty desktop
//   desk->load_scene_file(path);          // --scene FILE (error text on a bad scene)
//   desk->set_journal_file(path);         // --desktop-journal FILE: JSON Lines, flushed per line
//   desk->set_state_file(path);           // --desktop-state FILE: rewritten after each change
//   platform::install(desk);              // once, at start, before any platform call
// Control surface:
//   POST /control/scene    -> desk->load_scene(body)          (replaces the desktop; old handles
//                                                              become invalid)
//   GET  /control/desktop  -> desk->report()                  ({"journal":[…],"state":{…}})
//   POST /control/desktop {"mark":"label"} -> desk->mark(label)
// Every member is thread-safe: readers run on a blocking pool while the control surface may
// replace the scene between commands. Until `install` is called the platform calls use a
// default desktop (the defaults of the scene format, no apps).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::sim {

// One second a round trip is already far beyond any real app.
inline constexpr std::int64_t k_max_round_trip_micros = 1'000'000;
// What `report()` keeps of the journal: the newest lines within this much of their text. A
// popup's whole-thread read adds about 45 KB, so a day of reads stays within it once reached.
inline constexpr std::size_t k_journal_memory_bytes = 2 * 1024 * 1024;

class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Replaces the scene (clock back to 0, journal kept). A refused scene leaves the old one.
    std::expected<void, std::string> load_scene(std::string_view json_text);
    std::expected<void, std::string> load_scene_file(const std::filesystem::path& path);

    // {"journal": [lines since the last scene load, the newest within k_journal_memory_bytes],
    // "state": {…}}.
    nlohmann::ordered_json report() const;
    nlohmann::ordered_json state() const;
    // Adds {"ev":"mark","label":…} to the journal.
    void mark(std::string_view label);

    // Starts writing the journal (truncating the file) / the state to a file.
    std::expected<void, std::string> set_journal_file(const std::filesystem::path& path);
    std::expected<void, std::string> set_state_file(const std::filesystem::path& path);

    // Moves a virtual clock forward and applies what fell due (no effect on a real clock).
    void advance_clock(std::chrono::milliseconds duration);
    std::int64_t now_ms() const;

    // Accessibility round trips since the scene was loaded, and what each one costs from now on
    // (microseconds on the desktop's clock; the scene's "roundTripMicros" sets it at load).
    std::uint64_t round_trips() const;
    void set_round_trip_micros(std::int64_t micros);

    // The back-end's internals; only the platform's own sources complete this type.
    struct Impl;
    Impl& impl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::sim

namespace platform {

// Makes `desktop` the one every platform call uses (process-wide; thread-safe).
void install(std::shared_ptr<sim::Desktop> desktop);
// The installed desktop (a default one when none was installed).
std::shared_ptr<sim::Desktop> desktop();

} // namespace platform
