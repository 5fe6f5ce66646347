#pragma once
// The settings record, its file "config.json" and the small checks other modules share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"

namespace morvik_lib::config {

enum class Backend { ollama, lm_studio, nine_router };
enum class Theme { system, light, dark };

struct Hotkey {
    std::vector<std::string> mods;
    std::string code;
    bool operator==(const Hotkey&) const = default;
};

struct ReminderConfig {
    bool enabled = false;
    std::string time = "17:30";
    bool operator==(const ReminderConfig&) const = default;
};

Hotkey default_hotkey();
Hotkey default_reminder_hotkey();
std::string default_language();

inline constexpr std::uint32_t k_current_version = 2;

struct Config {
    Backend backend = Backend::lm_studio;
    std::string endpoint = "http://localhost:1234";
    std::string model;
    Hotkey hotkey = default_hotkey();
    bool launch_at_login = true;
    std::string language = default_language();
    Theme theme = Theme::system;
    bool onboarded = false;
    std::uint32_t version = k_current_version;
    std::optional<std::string> last_source;
    std::optional<std::string> whatsapp_self_name;
    ReminderConfig reminder;
    Hotkey reminder_hotkey = default_reminder_hotkey();
    bool simulator_mode = false;
    // "trustedServerUid": the one account besides the user's own and the system's whose model
    // server gets requests. Off by default, and written only when set, so a record without it
    // reads and writes as before.
    std::optional<std::uint32_t> trusted_server_uid;
    bool operator==(const Config&) const = default;
};

struct HourMinute {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    bool operator==(const HourMinute&) const = default;
};

// The reading rules shared by the file and the `config` command argument.
std::expected<Config, std::string> from_json(const framework::Json& j);
framework::Json to_json(const Config& c);
framework::Json to_json(const Hotkey& h);
std::expected<Hotkey, std::string> hotkey_from_json(const framework::Json& j);
// Pretty file form (two-space indent, no final line break); fails on text that is not UTF-8.
std::expected<std::string, std::string> render_pretty(const Config& c);
// Text of a whole file: refused when not one JSON value, a key repeats, or a rule fails.
std::expected<Config, std::string> parse_file_text(std::string_view text);

// The model server must be on this machine: a host named exactly "localhost" or "127.0.0.1"
// (lower case, as a URL parser hands it over), and the refusal every model call gives.
inline constexpr std::string_view k_not_local_error =
    "endpoint must be localhost (127.0.0.1 / localhost)";
bool is_local_host(std::string_view host);
// The rule read off an endpoint's text: its authority's host, with no user information.
bool is_localhost(std::string_view endpoint);
std::optional<HourMinute> parse_hhmm(std::string_view text);
// The check applied before a record is stored.
std::expected<void, std::string> check(const Config& c);

// Guards every load and every write of the file; guards no data itself.
std::mutex& config_lock();

std::expected<std::filesystem::path, std::string> config_path(const framework::AppHandle& app);

// A settings file larger than this is not read: it is treated as unreadable (and kept).
inline constexpr std::size_t k_max_file_bytes = 1024 * 1024;

// A file that is there but cannot be used, and why: no permission, no regular file, a link
// loop or a link to nothing, over the cap, not UTF-8, not a record by the reading rules.
struct Unreadable {
    std::filesystem::path path;
    std::string reason;
    // The read failed (an I/O error, no permission, no memory): what the file holds is not
    // known, and no save writes over it, the user's neither, until it reads.
    bool not_read = false;
    bool operator==(const Unreadable&) const = default;
};
// The file last refused, so that one unreadable file is reported once and again only after
// it changes. Lives in the app's managed state.
struct RefusedFile {
    std::optional<std::size_t> content_hash;
    // While set, the settings in use are the defaults: nothing but a save the user asked for
    // writes over the file, and that save keeps it aside first.
    std::optional<Unreadable> unreadable;
    // The file as last read or written; a save finding another one there does not lose it.
    std::optional<atomic_file::Stamp> stamp;
};
// The caller holds config_lock(). An unusable file new to `refused` is read again after
// `settle` while it keeps changing (being written).
Config read_config_file(const std::filesystem::path& path, RefusedFile& refused,
                        const std::function<void()>& settle = {});
// The caller holds config_lock(). An unreadable file in the way is kept aside first.
std::expected<void, std::string> write_config_file(const std::filesystem::path& path,
                                                   const Config& c);
// The same, the file held to `expect`; `refused.stamp` follows the file written.
std::expected<atomic_file::Written, std::string>
write_config_file(const std::filesystem::path& path, const Config& c,
                  const atomic_file::Expect& expect, RefusedFile& refused);
// The user's own record: a file that is not the one last read or written is kept as a copy
// first (logged). The file is read again first; one whose read fails is not written over
// (not_loaded).
Result<void> save_record(const framework::AppHandle& app, const std::filesystem::path& path,
                         const Config& c);
// The settings as stored now; defaults when there is no usable file. Never fails.
Config load(const framework::AppHandle& app);
// The settings file while the last load found it unreadable.
std::optional<Unreadable> unreadable_file(const framework::AppHandle& app);

// What the running app follows of the settings outside the windows: the two shortcuts and the
// reminder. A load whose values of these differ from the last ones followed hands its record
// to `apply`, so a file edited, or turned unreadable (defaults), while the app runs is followed
// as the windows show it. Managed state, made by `follow_from`.
struct Follower {
    std::function<void(const Config&)> apply;
    std::mutex mutex; // held while `apply` runs, so records are followed one at a time
    std::optional<Config> last;
};
// Starts following, `now` being the record the app runs with already.
void follow_from(const framework::AppHandle& app, const Config& now,
                 std::function<void(const Config&)> apply);
// A record the app was just made to run with (a save).
void note_followed(const framework::AppHandle& app, const Config& c);

// The setters write the file only while it reads: over an unreadable one they fail and
// leave it as it is.
std::expected<void, std::string> set_whatsapp_self_name(const framework::AppHandle& app,
                                                        std::optional<std::string> name);
// The chat app last chosen in the popup, as given: `set_last_source` checks it against the
// chat-app table first.
std::expected<void, std::string> store_last_source(const framework::AppHandle& app,
                                                   const std::string& source);

} // namespace morvik_lib::config
