#pragma once
// The simulated desktop and the application clock on the web host's test-control surface:
//   POST /control/scene    body: a scene; replaces the desktop (a refused scene keeps the old one)
//   GET  /control/desktop  {"journal":[…],"state":{…}}
//   POST /control/desktop  {"mark":"label"}
//   POST /control/clock    {"set":"2026-01-05T17:29:50+07:00"} or {"advance_seconds":N},
//                          either with "wake": false to leave the notification scheduler asleep
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "platform/desktop.hpp"

namespace morvik_lib::desktop_control {

// Yields the running application's handle; absent until the application is built.
using HandleSource = std::function<std::optional<framework::AppHandle>()>;

// Adds the four routes; each acts on the desktop installed at the time of the request.
void add_routes(framework::Builder& builder, HandleSource app);

framework::CommandResult load_scene(platform::sim::Desktop& desk, const framework::Json& body);
framework::CommandResult mark(platform::sim::Desktop& desk, const framework::Json& body);
// "set" moves only the application clock (the desktop counts from its scene load);
// "advance_seconds" moves both. A "wake" beside either must be a boolean.
framework::CommandResult move_clock(framework::Clock& clock, platform::sim::Desktop& desk,
                                    const framework::Json& body);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "±HH:MM".
std::expected<std::chrono::system_clock::time_point, std::string>
parse_rfc3339(std::string_view text);

} // namespace morvik_lib::desktop_control
