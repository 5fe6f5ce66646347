// The launch step: the launch file's page hands the pages' token over in a POST body, and the
// answer swaps it for a cookie and leads the browser on to the window's address, which holds no
// secret. So the token is in no address bar, history, session or other file of the browser's.
#include <utility>

#include <fmt/format.h>

#include "web_internal.hpp"

namespace framework::web {

namespace {

Response html_response(const Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

Response plain(const Request& req, http::status status, std::string body) {
    Response res = html_response(req, status, std::move(body));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    return res;
}

} // namespace

std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// What a browser given a window's file shows for a moment: it posts the token on at once (or at
// a click, without scripts). A POST's body is kept nowhere by the browser, unlike an address.
std::string launch_file_page(const std::string& product, const std::string& label,
                             std::uint16_t port, const std::string& token) {
    return fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<title>{0}: {1}</title></head><body>\n"
        "<form method=\"post\" action=\"http://127.0.0.1:{2}/launch\">\n"
        "<input type=\"hidden\" name=\"window\" value=\"{1}\">\n"
        "<input type=\"hidden\" name=\"token\" value=\"{3}\">\n"
        "<p><button type=\"submit\">Open the {1} window of {0}</button></p>\n</form>\n"
        "<script>document.forms[0].submit();</script>\n</body></html>\n",
        html_escaped(product), html_escaped(label), port, html_escaped(token));
}

std::string cookie_name(std::uint16_t port) { return fmt::format("morvik-{}", port); }

std::vector<std::string> cookie_values(const Request& req, std::string_view name) {
    std::vector<std::string> values;
    const auto [first, last] = req.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = sv(field->value());
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
                values.emplace_back(trim(pair.substr(eq + 1)));
        }
    }
    return values;
}

bool Server::cookie_ok(const Request& req) const {
    // Any of them: one planted first must not lock the user's windows out.
    bool found = false;
    for (const auto& value : cookie_values(req, cookie_name(port)))
        found = same_secret(value, token) || found;
    return found;
}

Response Server::launch(const Request& req) const {
    if (req.method() != http::verb::post)
        return plain(req, http::status::method_not_allowed, "method not allowed\n");
    const std::string_view type = sv(req[http::field::content_type]);
    if (!type.starts_with("application/x-www-form-urlencoded"))
        return plain(req, http::status::unsupported_media_type, "a form is expected\n");
    // The form's fields are a query's.
    auto form = parse_target("/?" + req.body());
    if (!form) return plain(req, http::status::bad_request, "bad form\n");
    const auto given = form->query.find("token");
    if (given == form->query.end() || !same_secret(given->second, token))
        return plain(req, http::status::forbidden, "forbidden\n");
    const auto window = form->query.find("window");
    if (window == form->query.end() || !windows.contains(window->second))
        return plain(req, http::status::not_found, "unknown window\n");
    const std::string address = "/?window=" + window->second;
    std::string in_script = Json(address).dump();
    for (std::size_t at = 0; (at = in_script.find("</", at)) != std::string::npos; at += 3)
        in_script.replace(at, 2, "<\\/");
    // A same-site step to the window: the cookie, Strict, goes with that request and every later
    // one of this origin's pages, and with no request another site starts. The step replaces
    // this entry, so going back does not post again.
    Response res = html_response(
        req, http::status::ok,
        fmt::format("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                    "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>{1}</title>\n"
                    "<script>location.replace({2});</script>\n</head><body>\n"
                    "<p><a href=\"{0}\">Open the {1} window</a></p>\n</body></html>\n",
                    html_escaped(address), html_escaped(window->second), in_script));
    // No Max-Age: the cookie ends with the browser's session and is never written to its files.
    res.set(http::field::set_cookie,
            fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(port), token));
    res.set("Referrer-Policy", "no-referrer");
    return res;
}

} // namespace framework::web
