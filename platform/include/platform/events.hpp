#pragma once
// Synthesized input (keyboard, left mouse button, line scroll-wheel), the pointer, and the
// user's idle time. Events come from a source with the combined session state and are posted
// at the HID level, as the platform does: creating the source or an event can fail, and while
// the process is not trusted for accessibility posted events are dropped.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/ax.hpp"

namespace platform::events {

inline constexpr std::uint64_t k_flag_shift = 0x20000;
inline constexpr std::uint64_t k_flag_control = 0x40000;
inline constexpr std::uint64_t k_flag_option = 0x80000;
inline constexpr std::uint64_t k_flag_command = 0x100000;
inline constexpr std::uint16_t k_key_v = 9;

enum class Type { key, mouse, scroll };
enum class Mouse { left_down, left_up };

// One event, ready to post. Fields not of its type are ignored.
struct Event {
    Type type = Type::key;
    std::uint16_t key_code = 0;
    bool key_down = true;
    std::uint64_t flags = 0;
    Mouse mouse = Mouse::left_down;
    std::int64_t click_state = 1;  // 1, 2, 3 for the clicks of a triple click
    std::int32_t scroll_delta = 0; // lines; positive scrolls towards the top
    ax::Point location;
};

class Source {
public:
    std::expected<Event, std::string> keyboard(std::uint16_t key_code, bool down) const;
    std::expected<Event, std::string> mouse(Mouse kind, ax::Point at,
                                            std::int64_t click_state = 1) const;
    // One wheel, line units.
    std::expected<Event, std::string> scroll_lines(std::int32_t delta, ax::Point at) const;
    // The pointer's position read from a new event (points).
    std::expected<ax::Point, std::string> pointer_location() const;
};

// An event source with the combined session state.
std::expected<Source, std::string> create_source();
// Posts at the HID event tap.
void post(const Event& event);
// Moves the pointer (points) without an event.
void warp_pointer(ax::Point at);
// Seconds since the user's last input of any kind; may be NaN or infinite.
double seconds_since_last_input();

} // namespace platform::events
