// Plain HTTP: the checks every request passes, the page and its files, the control surface.
#include <utility>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "web_internal.hpp"

namespace framework::web {

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, which percent_decode takes as a bad
// escape. For 'F' the result is 'F' - 'A' + 10 = 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one piece of a request target, turning '+' into a space as form encoding does. One
// malformed escape refuses the whole text rather than passing it through. The result may hold any
// byte, including zero, since no decoded value is filtered.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            // Both digits must lie inside the text: for "%4" at i = 0, 2 >= 2 holds and the text
            // is refused, while "%41" has size 3 and goes on.
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives hi = 2 and lo = 15, so 2 * 16 + 15 = 47, the character '/'. The step of
            // 2 below, with the loop's own increment, then passes both digits.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The base of the other small answers, which replace its headers afterwards. It takes the HTTP
// version and keep-alive from the request, so a request made with keep_alive(false) yields an
// answer after which `write` ends the connection.
Response text_response(const Request& req, http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it has to come after the body is set. Callers may
    // change headers later, but one that changes the body must set the length again, as `favicon`
    // does for HEAD.
    res.prepare_payload();
    return res;
}

Response json_response(const Request& req, http::status status, const Json& body) {
    Response res = text_response(req, status, dump_json(body));
    res.set(http::field::content_type, "application/json");
    return res;
}

Response forbidden(const Request& req) {
    return text_response(req, http::status::forbidden, "forbidden\n");
}

Response html_page(const Request& req, http::status status, std::string body) {
    Response res = text_response(req, status, std::move(body));
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
}

// A page opened without the run's cookie (a bookmark from an earlier run, an address typed in
// another browser, a cookie of that name another page set) says what to do instead: which file
// to open. It repeats nothing of the request.
Response token_refused(const Request& req, const std::filesystem::path& launch_file) {
    // An empty path means no particular window is known, and the page then speaks of the launch
    // files in general. A real path goes into markup, hence the escaping.
    const std::string file =
        launch_file.empty() ? std::string("one of the <code>window</code> files Morvik printed")
                            : "<code>" + html_escaped(launch_file.string()) + "</code>";
    return html_page(
        req, http::status::forbidden,
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Morvik: wrong or missing token</title></head><body>\n"
        "<h1>This page needs this run's token</h1>\n<p>Open " +
            file +
            " in the browser (<code>xdg-open FILE</code>). The token it leads to is new on every "
            "start, so an address from an earlier run no longer works.</p>\n</body></html>\n");
}

// Past the cap on a request's headers: most likely cookies that pages of other ports set for
// 127.0.0.1 (a browser sends them to every port), which only the user can clear.
Response headers_too_large() {
    // The request's head was over the limit, so there is no parsed request to answer. This one
    // supplies what the helpers read from a request: HTTP/1.1 and no keep-alive, which makes
    // `write` close after the page.
    Request bad;
    bad.version(11);
    bad.keep_alive(false);
    return html_page(
        bad, http::status::request_header_fields_too_large,
        fmt::format("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>Morvik: too many cookies</title></head><body>\n"
                    "<h1>The browser sent more than {} KiB of headers</h1>\n"
                    "<p>Morvik takes no more. A browser sends the cookies of 127.0.0.1 to "
                    "every port of it, so pages of other programs on this machine may have set "
                    "them.</p>\n<p>Clear the cookies of 127.0.0.1 in the browser's settings "
                    "(cookies and site data, the entries of 127.0.0.1), then open the window's "
                    "launch file again.</p>\n</body></html>\n",
                    k_max_header_bytes / 1024));
}

Response favicon(const Request& req, const std::optional<Icon>& icon) {
    // A program without an icon and an icon whose size does not fit the format both end as a 404.
    auto bytes = icon ? ico_file(*icon) : std::nullopt;
    if (!bytes) return text_response(req, http::status::not_found, "not found\n");
    Response res = text_response(req, http::status::ok, std::move(*bytes));
    res.set(http::field::content_type, "image/x-icon");
    res.set(http::field::cache_control, "no-cache");
    // HEAD gets the headers GET would get, without the body. The length is taken before the body
    // is cleared, then set by hand, because it describes the body that GET would send.
    if (req.method() == http::verb::head) {
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
    return res;
}

} // namespace

// Splits before decoding, so an escaped '?', '&' or '=' stays part of a name or value.
// "/x?a=1&a=2&b" gives the path "/x" with a = "1" and b = "": the second a is dropped and a key
// without '=' gets an empty value. Nullopt means a bad escape or a path that does not begin with
// '/'.
std::optional<Target> parse_target(std::string_view target) {
    Target t;
    const auto q = target.find('?');
    // Without a '?', q is npos and substr takes the whole target.
    auto path = percent_decode(target.substr(0, q));
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    t.path = std::move(*path);
    if (q == std::string_view::npos) return t;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        // Tolerates doubled or trailing separators: "a=1&&b=2" gives the two keys a and b.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq));
        auto value =
            percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // A bad escape in one pair refuses the entire target, so no caller works with a partly
        // read query.
        if (!key || !value) return std::nullopt;
        t.query.try_emplace(std::move(*key), std::move(*value));
    }
    return t;
}

// Walks the comma-separated items, and the first one named br, in either case, decides. In "gzip,
// br;q=0.5" the first item is passed over and the second allows brotli. A "*" item does not count,
// so such a client gets the decompressed body.
bool accepts_brotli(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const auto comma = accept_encoding.find(',');
        std::string_view item = trim(accept_encoding.substr(0, comma));
        accept_encoding = comma == std::string_view::npos ? std::string_view{}
                                                          : accept_encoding.substr(comma + 1);
        const auto semi = item.find(';');
        const std::string_view coding = trim(item.substr(0, semi));
        if (coding.size() != 2 || std::tolower(coding[0]) != 'b' || std::tolower(coding[1]) != 'r')
            continue;
        if (semi == std::string_view::npos) return true;
        // "br;q=0" explicitly refuses brotli.
        std::string_view param = trim(item.substr(semi + 1));
        if (param.starts_with("q=") || param.starts_with("Q=")) {
            param.remove_prefix(2);
            // The weight is not computed: a digit from 1 to 9 anywhere makes it more than zero.
            // "0.5" allows brotli, "0" and "0.000" refuse it.
            return std::any_of(param.begin(), param.end(),
                               [](char c) { return c >= '1' && c <= '9'; });
        }
        return true;
    }
    return false;
}

bool same_secret(std::string_view a, std::string_view b) {
    // Different lengths return at once, so the time taken can tell a secret's length but not its
    // content.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers the differing bits of all positions instead of stopping at the first mismatch. An
    // early return here would make the time depend on how much of the guess is right.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An exact match, port included: with port 8080, "localhost:8080" passes, while "localhost" or
// another name that resolves to this machine does not. This keeps out pages that reach the server
// through a host name of their own. A missing Host is refused.
bool Server::host_allowed(const Request& req) const {
    const auto host = req.find(http::field::host);
    if (host == req.end()) return false;
    const std::string_view value = sv(host->value());
    return value == fmt::format("127.0.0.1:{}", port) || value == fmt::format("localhost:{}", port);
}

// A target that does not parse can still pass by its cookie, but the Host must be right in both
// cases. on_read uses this to decide whether the connection leaves the untrusted list.
bool Server::shows_token(const Request& req) const {
    auto target = parse_target(sv(req.target()));
    return host_allowed(req) && ((target && script_token_ok(*target)) || cookie_ok(req));
}

std::string Server::own_origin(const Request& req) {
    return fmt::format("http://{}", sv(req[http::field::host]));
}

// Called from on_header between head and body. Passing here does not authorise the request: one
// without a body gets through with no token at all, and respond_now or check_upgrade makes the
// final decision.
std::optional<Response> Server::admit(const Request& head,
                                      std::optional<std::uint64_t> content_length,
                                      bool chunked) const {
    if (!host_allowed(head)) return forbidden(head);
    auto target = parse_target(sv(head.target()));
    const bool launching = target && target->path == "/launch" && head.method() == http::verb::post;
    // A request without an Origin goes on, since scripts and plain navigation need not send one.
    // The opaque "null" is accepted for a POST to /launch alone.
    if (auto origin = head.find(http::field::origin); origin != head.end()) {
        // A page is served from exactly the host it asked for (already one of the two forms);
        // the launch file's page, a file, has an opaque origin.
        const std::string_view o = sv(origin->value());
        if (o != own_origin(head) && !(launching && o == "null")) return forbidden(head);
    }
    // A chunked body has no length known in advance, so it counts as a body even if it turns out
    // empty.
    if ((!chunked && content_length.value_or(0) == 0) || shows_token(head)) return std::nullopt;
    // The dereference relies on the line above: a request that is not chunked and gets this far
    // has a length, and it is above zero. Chunked launches are refused because their size could
    // not be checked here.
    if (launching && !chunked && *content_length <= k_max_launch_body) return std::nullopt;
    return forbidden(head);
}

bool Server::script_token_ok(const Target& t) const {
    auto it = t.query.find("token");
    return it != t.query.end() && same_secret(it->second, script_token);
}

// Sets `label` only on success. A script may connect without an Origin by giving its token in the
// target, while a page needs both its own Origin and the cookie. A foreign Origin is refused even
// with the right token.
std::optional<Response> Server::check_upgrade(const Request& req, std::string& label) {
    auto target = parse_target(sv(req.target()));
    if (!host_allowed(req) || !target) return forbidden(req);
    const auto origin = req.find(http::field::origin);
    const bool own_page = origin != req.end() && sv(origin->value()) == own_origin(req);
    if (origin != req.end() && !own_page) return forbidden(req);
    // A browser sends the cookie with a request any page of 127.0.0.1 makes, whatever its port;
    // it opens the connection only for this origin's own pages.
    if (!script_token_ok(*target) && !(own_page && cookie_ok(req))) return forbidden(req);
    // Comes after the token check, so the answers that tell a wrong path from an unknown window go
    // only to a caller that has shown a token or the cookie.
    if (target->path != "/ipc") return text_response(req, http::status::not_found, "not found\n");
    auto window = target->query.find("window");
    if (window == target->query.end() || !windows.contains(window->second))
        return text_response(req, http::status::not_found, "unknown window\n");
    label = window->second;
    return std::nullopt;
}

void Server::respond(Request req, std::function<void(Response)> reply) {
    std::string path;
    // For these requests `reply` runs before respond returns. An empty result means that `path`
    // has been filled in with a program's route.
    if (auto now = respond_now(req, path)) return reply(std::move(*now));
    // A program's route may run for long (reminder ticks, a wait on the desktop): the loop goes
    // on serving every window meanwhile.
    ctx->handle().runtime().spawn_blocking(
        [this, req = std::move(req), path = std::move(path), reply = std::move(reply)]() mutable {
            ControlReply answer = handle_control(*ctx, req.method(), path, req.body());
            auto res = std::make_shared<Response>(json_response(req, answer.status, answer.body));
            // The answer is built on the pool's thread, but the connection belongs to the loop, so
            // `reply` has to be posted back there. The shared pointer lets the handler, which is
            // not mutable, still move the response out.
            asio::post(io, [res, reply = std::move(reply)] { reply(std::move(*res)); });
        });
}

// The order of the checks matters: Host first, then the route, then the token or cookie that this
// route asks for. Each branch below must do its own token check, since admit lets requests without
// a body pass without one.
std::optional<Response> Server::respond_now(const Request& req, std::string& program_route) {
    auto target = parse_target(sv(req.target()));
    if (!host_allowed(req)) return forbidden(req);
    if (!target) return text_response(req, http::status::bad_request, "bad request target\n");
    const std::string& path = target->path;

    if (path.starts_with("/control/")) {
        // With the control surface off, its paths answer 404 before the token is looked at, just
        // like an unknown path.
        if (!options.control) return text_response(req, http::status::not_found, "not found\n");
        // A script's surface: the pages' token, which a browser holds, does not open it.
        if (!script_token_ok(*target)) return forbidden(req);
        if (!is_builtin_control(req.method(), path)) {
            program_route = path; // the caller runs it off the loop
            return std::nullopt;
        }
        // The framework's own routes run right here on the loop thread and hold up the other
        // connections until they return.
        ControlReply reply = handle_control(*ctx, req.method(), path, req.body());
        return json_response(req, reply.status, reply.body);
    }
    if (path == "/launch") return launch(req);
    if (path == "/ipc") {
        // Real upgrades are taken by on_read and do not come here; this is a plain request to the
        // socket's path.
        if (!script_token_ok(*target) && !cookie_ok(req)) return forbidden(req);
        return text_response(req, http::status::bad_request, "WebSocket upgrade required\n");
    }

    if (path == "/favicon.ico") {
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return text_response(req, http::status::method_not_allowed, "method not allowed\n");
        return favicon(req, ctx->handle().manifest().window_icon);
    }
    // Both spellings lead to the same asset, "/index.html", and to the same checks on cookie and
    // window.
    const bool is_page = path == "/" || path == "/index.html";
    if (!is_page && !path.starts_with("/assets/"))
        return text_response(req, http::status::not_found, "not found\n");
    // The page needs the pages' cookie (a script's token never goes to a browser); its files
    // hold no secrets and are fetched without it.
    if (is_page && !cookie_ok(req)) {
        const auto window = target->query.find("window");
        // The launch file is named only for a window that exists; an unknown or missing one gets
        // the general wording.
        return token_refused(req, window == target->query.end() || !windows.contains(window->second)
                                      ? std::filesystem::path{}
                                      : launch_file(window->second));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return text_response(req, http::status::method_not_allowed, "method not allowed\n");
    if (is_page) {
        // The window is checked after the cookie, so a caller without it gets the 403 page whether
        // or not the window exists.
        auto window = target->query.find("window");
        if (window == target->query.end() || !windows.contains(window->second))
            return text_response(req, http::status::not_found, "unknown window\n");
    }

    const auto& assets = ctx->handle().manifest().assets;
    const std::string key = is_page ? "/index.html" : path;
    // The decoded path serves purely as a key into the manifest's assets; no file is opened by it.
    // A path with ".." in it is just a key that has to match like any other.
    auto asset = assets.find(key);
    if (asset == assets.end()) return text_response(req, http::status::not_found, "not found\n");

    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->second.mime);
    // "no-cache" lets the browser keep a file but makes it ask again before use, so a later build
    // on the same port is not hidden by old copies. The page itself is not stored at all.
    res.set(http::field::cache_control, is_page ? "no-store" : "no-cache");
    // The same address yields either brotli or plain bytes, so a cache must keep the two apart.
    res.set(http::field::vary, "Accept-Encoding");
    res.set("X-Content-Type-Options", "nosniff");
    if (is_page) {
        // The cookie comes with a frame that a page of another port on 127.0.0.1 opens too.
        res.set("X-Frame-Options", "DENY");
        res.set("Content-Security-Policy", "frame-ancestors 'none'");
    }
    if (accepts_brotli(sv(req[http::field::accept_encoding]))) {
        res.set(http::field::content_encoding, "br");
        const auto& bytes = asset->second.brotli;
        res.body().assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        // Decompression happens once per asset, and the result stays for the life of the server.
        // Only keys found in the manifest get here, so requests for made-up paths cannot grow the
        // map. A failure is not kept, and the next request tries again.
        auto plain = plain_assets.find(key);
        if (plain == plain_assets.end()) {
            auto decoded = decompress_asset(asset->second);
            if (!decoded)
                return text_response(req, http::status::internal_server_error,
                                     decoded.error() + "\n");
            plain = plain_assets.emplace(key, std::move(*decoded)).first;
        }
        res.body() = plain->second;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // prepare_payload has already counted the full body; HEAD drops it but reports the same length
    // as GET.
    if (req.method() == http::verb::head) {
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
    return res;
}

HttpConnection::HttpConnection(Server& server, tcp::socket socket, std::uint32_t owner)
    : m_server(server), m_owner(owner), m_stream(std::move(socket)) {
    // IPC frames are small and latency-bound; never hold one back waiting for an ACK.
    beast::error_code ec;
    m_stream.socket().set_option(tcp::no_delay(true), ec);
    // Paired with the subtraction in the destructor, so the count covers a connection from
    // construction until its last handler lets go of it.
    m_server.http_connections.fetch_add(1);
}

HttpConnection::~HttpConnection() {
    trust(); // leaves the list of connections without the token
    m_server.http_connections.fetch_sub(1);
}

// Separate from the constructor because weak_from_this and shared_from_this work only once a
// shared_ptr owns the object. A connection starts out untrusted; adding it at the end keeps the
// list oldest first.
void HttpConnection::start() {
    auto& mine = m_server.untrusted[m_owner];
    m_untrusted_entry = mine.insert(mine.end(), weak_from_this());
    m_server.untrusted_count.store(m_server.untrusted_total());
    read();
}

// May be called repeatedly: the entry is reset on the first call and later ones return at once.
// The stored iterator stays valid while other connections come and go, as std::list guarantees.
void HttpConnection::trust() {
    if (!m_untrusted_entry) return;
    auto& mine = m_server.untrusted[m_owner];
    mine.erase(*m_untrusted_entry);
    // Destroys the list `mine` refers to, so nothing may use that reference after this line.
    if (mine.empty()) m_server.untrusted.erase(m_owner);
    m_untrusted_entry.reset();
    m_server.untrusted_count.store(m_server.untrusted_total());
}

void HttpConnection::drop() {
    // Leaves the list now rather than in the destructor, which runs only after the pending
    // handlers have finished, so the count is right as soon as drop returns.
    trust();
    beast::error_code ec;
    m_stream.socket().close(ec);
}

void HttpConnection::read() {
    // A parser handles a single message, so each request gets a new one. m_buffer is kept, because
    // it may already hold the start of the next request.
    m_parser.emplace();
    m_parser->body_limit(k_max_frame_bytes);
    m_parser->header_limit(static_cast<std::uint32_t>(k_max_header_bytes));
    // A peer that sends half a head and waits holds a descriptor only this long.
    m_stream.expires_after(m_server.options.request_timeout);
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void HttpConnection::on_header(beast::error_code ec) {
    // Errors in the head share the handling in on_read, including the page for too many headers.
    if (ec) return on_read(ec);
    // Judged on its head: a request that may not come in costs no more than its head.
    const auto length = m_parser->content_length();
    if (auto refusal = m_server.admit(
            m_parser->get(), length ? std::optional(*length) : std::nullopt, m_parser->chunked())) {
        // The body of a refused request has not been read, so the connection cannot go on to
        // another request.
        refusal->keep_alive(false);
        return write(std::move(*refusal));
    }
    if (m_parser->is_done()) return on_read({});
    // Runs under the deadline set in `read`, which thus covers head and body together.
    http::async_read(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void HttpConnection::on_read(beast::error_code ec) {
    if (ec == beast::error::timeout) return; // the stream has closed the socket
    if (ec) {
        // The peer ending between requests and a socket closed by `drop` are ordinary ends and get
        // no answer.
        if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted) {
            // A malformed or oversized request ends this connection only.
            Request bad;
            bad.version(11);
            bad.keep_alive(false);
            if (ec == http::error::header_limit) return write(headers_too_large());
            write(ec == http::error::body_limit
                      ? text_response(bad, http::status::payload_too_large, "too large\n")
                      : text_response(bad, http::status::bad_request, "bad request\n"));
            return;
        }
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
    }
    Request req = m_parser->release();
    // Done before the request is answered, so a connection that has shown its token can no longer
    // be dropped to make room for new ones.
    if (m_server.shows_token(req)) trust();
    if (websocket::is_upgrade(req)) {
        std::string label;
        if (auto refusal = m_server.check_upgrade(req, label)) {
            refusal->keep_alive(false);
            write(std::move(*refusal));
            return;
        }
        trust();
        m_stream.expires_never(); // the WebSocket keeps its own timeouts
        // The session takes over the stream, and this object starts no further reads or writes. It
        // goes away once the running handler releases its reference.
        std::make_shared<IpcSession>(m_server, std::move(m_stream), label)->start(std::move(req));
        return;
    }
    m_server.respond(std::move(req),
                     [self = shared_from_this()](Response res) { self->write(std::move(res)); });
}

void HttpConnection::write(Response res) {
    // The write needs the message to stay in place until it ends, so the handler shares its
    // ownership.
    auto msg = std::make_shared<Response>(std::move(res));
    m_stream.expires_after(m_server.options.request_timeout);
    http::async_write(m_stream, *msg,
                      [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
                          if (ec) return;
                          if (!msg->keep_alive()) {
                              // Closing just the sending side tells the peer that the answer is
                              // complete while its remaining bytes can still be taken in.
                              self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                              return self->drain();
                          }
                          self->read();
                      });
}

void HttpConnection::drain() {
    // What the peer still sends is read and dropped until it closes: closing on unread bytes
    // would reset the connection, and the peer might never read the answer.
    m_buffer.clear();
    // Frees the memory of the last request, since the connection may linger here until the peer
    // closes or the deadline passes.
    m_buffer.shrink_to_fit();
    m_parser.reset();
    m_stream.async_read_some(asio::buffer(m_sink),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 // Any error, including the peer's close and the timeout, ends the
                                 // loop. The last reference then goes, and the destructor closes
                                 // the socket.
                                 if (!ec) self->drain();
                             });
}

} // namespace framework::web
