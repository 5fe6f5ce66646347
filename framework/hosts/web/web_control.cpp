// The test-control surface: what a test does to the app from outside (press a hotkey, click a
// tray item, answer a notification) and what it reads back. JSON in and out.
#include <utility>

#include <exception>

#include "web_internal.hpp"

namespace framework::web {

namespace {

ControlReply error(http::status status, std::string text) {
    return {status, Json{{"error", std::move(text)}}};
}

ControlReply from_result(CommandResult result) {
    if (!result) return error(http::status::bad_request, result.error());
    return {http::status::ok, std::move(*result)};
}

ControlReply no_plugin(const char* name) {
    return error(http::status::conflict, std::string("the ") + name + " plugin is not registered");
}

ControlReply press_hotkey(AppHandle app, const Json& body) {
    auto* plugin = app.global_shortcut();
    if (!plugin) return no_plugin("global shortcut");
    if (!body.is_object()) return error(http::status::bad_request, "body must be an object");
    Json spec = body;
    ShortcutState state = ShortcutState::pressed;
    if (auto it = spec.find("state"); it != spec.end()) {
        if (*it == "released") {
            state = ShortcutState::released;
        } else if (*it != "pressed") {
            return error(http::status::bad_request, R"("state" must be "pressed" or "released")");
        }
        spec.erase("state");
    }
    auto shortcut = shortcut_from_json(spec);
    if (!shortcut) return error(http::status::bad_request, shortcut.error());
    const bool delivered = plugin->press(*shortcut, state);
    return {http::status::ok, Json{{"delivered", delivered}}};
}

ControlReply click_tray(AppHandle app, const Json& body) {
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
        return error(http::status::bad_request, R"("id" must be a string)");
    auto clicked = app.tray().click(body["id"].get<std::string>());
    if (!clicked) return error(http::status::not_found, clicked.error());
    return {http::status::ok, Json::object()};
}

ControlReply answer_notification(AppHandle app, const Json& body) {
    auto* plugin = app.notification();
    if (!plugin) return no_plugin("notification");
    if (!body.is_object() || !body.contains("id") || !body["id"].is_number_unsigned())
        return error(http::status::bad_request, R"("id" must be an unsigned integer)");
    std::string how = "click";
    if (auto it = body.find("action"); it != body.end()) {
        if (!it->is_string())
            return error(http::status::bad_request, R"("action" must be a string)");
        how = it->get<std::string>();
    }
    auto answered = plugin->respond(body["id"].get<std::uint64_t>(), how);
    if (!answered) return error(http::status::bad_request, answered.error());
    return {http::status::ok, Json::object()};
}

ControlReply hold_shortcuts(AppHandle app, const Json& body) {
    auto* plugin = app.global_shortcut();
    if (!plugin) return no_plugin("global shortcut");
    if (!body.is_object() || !body.contains("held_elsewhere") || !body["held_elsewhere"].is_array())
        return error(http::status::bad_request, R"("held_elsewhere" must be an array)");
    std::vector<Shortcut> held;
    for (const auto& item : body["held_elsewhere"]) {
        auto s = shortcut_from_json(item);
        if (!s) return error(http::status::bad_request, s.error());
        held.push_back(*s);
    }
    plugin->set_held_elsewhere(std::move(held));
    return {http::status::ok, Json::object()};
}

ControlReply dispatch(HostContext& ctx, http::verb method, const std::string& path,
                      std::string_view body_text) {
    Json body = Json::object();
    if (!body_text.empty()) {
        auto parsed = parse_json_strict(body_text);
        if (!parsed) return error(http::status::bad_request, "body is not JSON: " + parsed.error());
        body = std::move(*parsed);
    }
    AppHandle app = ctx.handle();
    const bool get = method == http::verb::get;
    const bool post = method == http::verb::post;

    if (post && path == "/control/hotkey") return press_hotkey(app, body);
    if (post && path == "/control/tray") return click_tray(app, body);
    if (get && path == "/control/tray") {
        if (!app.tray().exists()) return error(http::status::not_found, "no tray icon");
        return {http::status::ok, app.tray().model()};
    }
    if (get && path == "/control/windows") return {http::status::ok, ctx.windows_model()};
    if (get && path == "/control/notifications") {
        if (auto* plugin = app.notification()) return {http::status::ok, plugin->list()};
        return no_plugin("notification");
    }
    if (post && path == "/control/notification") return answer_notification(app, body);
    if (get && path == "/control/shortcuts") {
        if (auto* plugin = app.global_shortcut()) return {http::status::ok, plugin->registered()};
        return no_plugin("global shortcut");
    }
    if (post && path == "/control/shortcuts") return hold_shortcuts(app, body);

    const std::string verb(http::to_string(method));
    if (const ControlFn* route = ctx.control_route(verb, path)) return from_result((*route)(body));
    return error(http::status::not_found, "no control route " + verb + " " + path);
}

} // namespace

ControlReply handle_control(HostContext& ctx, http::verb method, const std::string& path,
                            std::string_view body) {
    // Routes run program code; one that throws must not take the host loop down with it.
    try {
        return dispatch(ctx, method, path, body);
    } catch (const std::exception& e) {
        return error(http::status::internal_server_error, e.what());
    }
}

} // namespace framework::web
