// The test-control surface: what a test does to the app from outside (press a hotkey, click a
// tray item, answer a notification) and what it reads back. JSON in and out.
#include <utility>

#include <exception>
#include <string_view>

#include "web_internal.hpp"

namespace framework::web {

namespace {

// The one place an error's kind becomes a status. A plain failure of a route's own is the
// caller's request that could not be done, as the routes have always answered it.
http::status status_of(ErrorKind kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a new kind. `internal` and `io` break out to the 500 below, and so would a value outside the
    // enum.
    switch (kind) {
    case ErrorKind::failed:
    case ErrorKind::bad_argument: return http::status::bad_request;
    case ErrorKind::unknown_command:
    case ErrorKind::not_found: return http::status::not_found;
    case ErrorKind::unavailable:
    case ErrorKind::in_use:
    case ErrorKind::not_loaded:
    case ErrorKind::stopped: return http::status::conflict;
    case ErrorKind::permission: return http::status::forbidden;
    case ErrorKind::timeout: return http::status::gateway_timeout;
    case ErrorKind::not_running:
    case ErrorKind::refused_endpoint:
    case ErrorKind::foreign_server:
    case ErrorKind::http_status:
    case ErrorKind::server_error: return http::status::bad_gateway;
    case ErrorKind::unreadable_file: return http::status::unprocessable_entity;
    case ErrorKind::internal:
    case ErrorKind::io: break;
    }
    return http::status::internal_server_error;
}

ControlReply error(const Error& e) { return {status_of(e.kind), Json{{"error", e.text}}}; }
ControlReply error(ErrorKind kind, std::string text) { return error(Error(kind, std::move(text))); }

// Takes the result by value so a large Json can be moved into the reply. The error test has to
// come first, because dereferencing a result that holds an error is undefined.
ControlReply from_result(CommandResult result) {
    if (!result) return error(result.error());
    return {http::status::ok, std::move(*result)};
}

// Answers 409 through `unavailable`, so a test can tell a plugin that was not set up from a bad
// request (400) or an unknown route (404).
ControlReply no_plugin(const char* name) {
    return error(ErrorKind::unavailable, std::string("the ") + name + " plugin is not registered");
}

ControlReply press_hotkey(AppHandle app, const Json& body) {
    auto* plugin = app.global_shortcut();
    if (!plugin) return no_plugin("global shortcut");
    // A bare "ctrl+KeyA" is a press; the object form can also say "state".
    if (!body.is_object() && !body.is_string())
        return error(ErrorKind::bad_argument,
                     R"(body must be an object or a string like "ctrl+KeyA")");
    // A copy, because `body` is const and "state" has to come out before `shortcut_from_json` sees
    // the object.
    Json spec = body;
    ShortcutState state = ShortcutState::pressed;
    // On a string Json `find` gives `end()`, so the bare form skips this block and stays a press.
    if (auto it = spec.find("state"); it != spec.end()) {
        if (*it == "released") {
            state = ShortcutState::released;
        } else if (*it != "pressed") {
            // A value that is not a string also lands here: `"state": 1` compares unequal to both
            // words and gives a 400.
            return error(ErrorKind::bad_argument, R"("state" must be "pressed" or "released")");
        }
        // Erasing invalidates `it`, so this comes after its last use.
        spec.erase("state");
    }
    auto shortcut = shortcut_from_json(spec);
    if (!shortcut) return error(ErrorKind::bad_argument, shortcut.error());
    const bool delivered = plugin->press(*shortcut, state);
    // A press that was not delivered is still a 200; the caller has to read `delivered` to tell.
    return {http::status::ok, Json{{"delivered", delivered}}};
}

ControlReply click_tray(AppHandle app, const Json& body) {
    // The order matters: `[]` on a const Json needs an object that already holds the key, so type
    // and presence are tested before the value.
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
        return error(ErrorKind::bad_argument, R"("id" must be a string)");
    auto clicked = app.tray().click(body["id"].get<std::string>());
    if (!clicked) return error(ErrorKind::not_found, clicked.error());
    return {http::status::ok, Json::object()};
}

ControlReply answer_notification(AppHandle app, const Json& body) {
    auto* plugin = app.notification();
    if (!plugin) return no_plugin("notification");
    // The parser stores a non-negative integer as unsigned, so 7 passes while -1, 7.0 and "7" are
    // refused.
    if (!body.is_object() || !body.contains("id") || !body["id"].is_number_unsigned())
        return error(ErrorKind::bad_argument, R"("id" must be an unsigned integer)");
    // Stands when "action" is absent. An explicit null counts as present and is refused below.
    std::string how = "click";
    if (auto it = body.find("action"); it != body.end()) {
        if (!it->is_string()) return error(ErrorKind::bad_argument, R"("action" must be a string)");
        how = it->get<std::string>();
    }
    auto answered = plugin->respond(body["id"].get<std::uint64_t>(), how);
    if (!answered) return error(ErrorKind::bad_argument, answered.error());
    return {http::status::ok, Json::object()};
}

ControlReply hold_shortcuts(AppHandle app, const Json& body) {
    auto* plugin = app.global_shortcut();
    if (!plugin) return no_plugin("global shortcut");
    if (!body.is_object() || !body.contains("held_elsewhere") || !body["held_elsewhere"].is_array())
        return error(ErrorKind::bad_argument, R"("held_elsewhere" must be an array)");
    // Filled completely before the plugin is touched, so one bad item returns a 400 and leaves the
    // plugin's state as it was. An empty array hands over an empty list.
    std::vector<Shortcut> held;
    for (const auto& item : body["held_elsewhere"]) {
        auto s = shortcut_from_json(item);
        if (!s) return error(ErrorKind::bad_argument, s.error());
        held.push_back(*s);
    }
    plugin->set_held_elsewhere(std::move(held));
    return {http::status::ok, Json::object()};
}

std::expected<Json, ControlReply> parse_body(std::string_view body_text) {
    // Lets a GET come without a body. A POST without one passes here too, then fails its handler's
    // own check, for example on the missing "id".
    if (body_text.empty()) return Json::object();
    auto parsed = parse_json_strict(body_text);
    if (!parsed)
        return std::unexpected(
            error(ErrorKind::bad_argument, "body is not JSON: " + parsed.error()));
    return std::move(*parsed);
}

ControlReply tray_model(AppHandle app) {
    // A missing tray is a 404, unlike a missing plugin, which is a 409.
    if (!app.tray().exists()) return error(ErrorKind::not_found, "no tray icon");
    return {http::status::ok, app.tray().model()};
}

ControlReply notifications(AppHandle app) {
    if (auto* plugin = app.notification()) return {http::status::ok, plugin->list()};
    return no_plugin("notification");
}

ControlReply shortcuts(AppHandle app) {
    if (auto* plugin = app.global_shortcut()) return {http::status::ok, plugin->registered()};
    return no_plugin("global shortcut");
}

// The framework's own routes: they touch the host and the plugins, so they stay on the loop.
struct Builtin {
    http::verb method;
    std::string_view path;
    // A plain function pointer: the lambdas below capture nothing, so they convert to it and the
    // table can be constexpr.
    ControlReply (*run)(HostContext& ctx, const Json& body);
};

constexpr Builtin k_builtins[] = {
    {http::verb::post, "/control/hotkey",
     [](HostContext& c, const Json& b) { return press_hotkey(c.handle(), b); }},
    {http::verb::post, "/control/tray",
     [](HostContext& c, const Json& b) { return click_tray(c.handle(), b); }},
    {http::verb::get, "/control/tray",
     [](HostContext& c, const Json&) { return tray_model(c.handle()); }},
    {http::verb::get, "/control/windows",
     [](HostContext& c, const Json&) {
         return ControlReply{http::status::ok, c.windows_model()};
     }},
    {http::verb::get, "/control/notifications",
     [](HostContext& c, const Json&) { return notifications(c.handle()); }},
    {http::verb::post, "/control/notification",
     [](HostContext& c, const Json& b) { return answer_notification(c.handle(), b); }},
    {http::verb::get, "/control/shortcuts",
     [](HostContext& c, const Json&) { return shortcuts(c.handle()); }},
    {http::verb::post, "/control/shortcuts",
     [](HostContext& c, const Json& b) { return hold_shortcuts(c.handle(), b); }},
};

const Builtin* find_builtin(http::verb method, std::string_view path) {
    for (const auto& route : k_builtins)
        if (route.method == method && route.path == path) return &route;
    return nullptr;
}

// Routes run program code; one that throws must not take the host loop (or a worker) with it.
template <typename Fn>
ControlReply guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return error(ErrorKind::internal, e.what());
    }
}

} // namespace

bool is_builtin_control(http::verb method, const std::string& path) {
    // Shares its lookup with `handle_control`, so the two cannot disagree on which requests are
    // built in.
    return find_builtin(method, path) != nullptr;
}

ControlReply handle_control(HostContext& ctx, http::verb method, const std::string& path,
                            std::string_view body) {
    return guarded([&] {
        // Parsing precedes the route lookup, so a malformed body gets a 400 even on an unknown
        // path.
        auto parsed = parse_body(body);
        if (!parsed) return parsed.error();
        // Built-in routes are tried first; a program's route with the same method and path is
        // never reached.
        if (const Builtin* builtin = find_builtin(method, path)) return builtin->run(ctx, *parsed);
        const std::string verb(http::to_string(method));
        // The program's route gets only the parsed body, not the context, and its error kind picks
        // the status in `from_result`.
        if (const ControlFn* route = ctx.control_route(verb, path))
            return from_result((*route)(*parsed));
        return error(ErrorKind::not_found, "no control route " + verb + " " + path);
    });
}

} // namespace framework::web
