/*
 * Sends one HTTP request to a model server on this machine and hands the reply to the caller's
 * handlers as it arrives. The public entry point parses the URL with curl, refuses anything that
 * is not plain local HTTP or HTTPS, then tries one exchange per loopback address. Each exchange
 * borrows a multi handle from a process-wide pool, drives a single transfer on the calling thread
 * and gives the handle back. The curl callbacks and the driving loop share one state object on the
 * exchange's stack, and its flags, read in a fixed order at the end, decide the result.
 */
#include "llm/ai_http_client.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/config.hpp"
#include "llm/socket_owner.hpp"

namespace morvik_lib::ai::http_client {
namespace {

// The longest wait for network activity before the loop turns round, and so about how long a stop
// request can go unasked while the connection is silent.
constexpr int k_poll_ms = 25;
// Bounds the idle handles kept, not the calls in flight: a ninth concurrent call gets a new
// handle, which is destroyed on return if eight already wait.
constexpr std::size_t k_idle_pool = 8;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// The shared client: multi handles with their connection caches, lent to one call at a time.
// A handle going back to the pool keeps its idle connections for the next call.
class Client {
public:
    // Takes the handle returned last, or makes a new one when none is idle. The result is null if
    // curl cannot create one, so the caller has to check it.
    MultiPtr acquire() {
        std::lock_guard lock(m_mutex);
        if (m_idle.empty()) return MultiPtr(curl_multi_init());
        MultiPtr m = std::move(m_idle.back());
        m_idle.pop_back();
        return m;
    }
    // The handle must have no transfer attached any more, since the next borrower may be another
    // thread. When the pool is full, the handle is cleaned up as the parameter dies, after the
    // lock is released.
    void release(MultiPtr m) {
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < k_idle_pool) m_idle.push_back(std::move(m));
    }

private:
    // Guards only the list of idle handles. Transfers run outside it, so a long reply does not
    // hold up other calls.
    std::mutex m_mutex;
    std::vector<MultiPtr> m_idle;
};

// Created by the first request; lives for the process.
Client& client() {
    // A local static is initialised once even when several threads arrive together. The client is
    // not deleted, so no destructor pulls the pool away from a thread still using it at process
    // exit.
    static Client* const k_client = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new Client();
    }();
    return *k_client;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Gives nothing both for a part the URL lacks and for one curl cannot return. The text is copied
// because curl allocates it and it has to go back through curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// Changes only A to Z, whatever the locale, so "LocalHost" compares equal to "localhost" and other
// bytes stay as they are.
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// What the callbacks learn about one exchange. Curl holds its address and the handlers are held by
// reference, so both must stay in place until the easy handle is cleaned up.
struct Transfer {
    const Handlers& handlers;
    CURL* easy = nullptr;
    socket_owner::Trust trust;
    std::optional<std::string> refused;
    bool head_seen = false;
    bool body_started = false;
    bool stopped = false;

    // Reports the head at most once, whichever callback gets here first. The content type belongs
    // to curl and is null when the reply has none, which becomes an empty string.
    void head() {
        if (head_seen) return;
        head_seen = true;
        long status = 0;
        char* type = nullptr;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
        if (handlers.on_head) handlers.on_head(status, type ? type : "");
    }
};

// Called by curl once the connection stands (or is taken from the cache), before the request.
int on_connected(void* user, char* server_ip, char* client_ip, int server_port, int client_port) {
    auto* t = static_cast<Transfer*>(user);
    const auto server = socket_owner::from_text(server_ip ? server_ip : "",
                                                static_cast<std::uint16_t>(server_port));
    const auto client = socket_owner::from_text(client_ip ? client_ip : "",
                                                static_cast<std::uint16_t>(client_port));
    // A server address that cannot be read counts as a refusal, because its owner could not be
    // looked up. An unreadable client address is passed on as an empty optional instead.
    if (!server) {
        t->refused = fmt::format("not sent to the model server: its address \"{}\" does not read",
                                 server_ip ? server_ip : "");
    } else {
        t->refused = socket_owner::refusal(*server, client, t->trust);
    }
    // Aborting here ends the transfer before the request is written. Curl then reports only a
    // generic abort, so the reason is kept in the transfer.
    return t->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // A blank line closes a header block. Interim replies have blocks of their own: a 100 followed
    // by a 200 gets here twice, and only the second is reported. Doing it here also gives a reply
    // without a body its head.
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) t->head();
    }
    return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Keeps the promised order, head before body; it does nothing when the header callback has
    // already reported it.
    t->head();
    t->body_started = true;
    if (t->handlers.on_body &&
        t->handlers.on_body(std::string_view(data, size * count)) == Flow::Stop) {
        t->stopped = true;
        return 0; // makes curl end the transfer, and with it the connection
    }
    return size * count;
}

// Picks the most specific text available: the system's error for connect, send and receive
// failures, then curl's own message, then the general text for the code.
std::string describe(CURLcode code, const char* errbuf, CURL* easy) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if ((code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) &&
        os_errno != 0) {
        char buffer[256];
        // This is the GNU form of strerror_r, which may return a string of its own and leave the
        // buffer untouched, so the returned pointer is the one to print.
        const char* text = strerror_r(static_cast<int>(os_errno), buffer, sizeof buffer);
        return fmt::format("{} (os error {})", text, os_errno);
    }
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(code);
}

// What the page is told: a refused connection means no server runs there.
framework::ErrorKind kind_of(CURLcode code, CURL* easy) {
    // The timeout is tested first so that running out of time while connecting stays a timeout.
    // The difference matters to the caller, which tries the next address only after not_running or
    // foreign_server.
    if (code == CURLE_OPERATION_TIMEDOUT) return framework::ErrorKind::timeout;
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (code == CURLE_COULDNT_CONNECT || os_errno == ECONNREFUSED)
        return framework::ErrorKind::not_running;
    return framework::ErrorKind::io;
}

// curl takes a close inside the head for the end of an empty reply, keeping the status of a
// status line that did arrive; the handlers never saw a head.
std::string cut_head_text(long status) {
    constexpr std::string_view k_closed = "the connection closed before the reply's headers";
    if (status == 0) return fmt::format("{} (no status line arrived)", k_closed);
    const std::string_view phrase = reason_phrase(status);
    return fmt::format("{} ended (after the status line {}{}{})", k_closed, status,
                       phrase.empty() ? "" : " ", phrase);
}

// One exchange with the server at `address` (what "localhost" stands for in it).
std::expected<Outcome, Failure> exchange(const Request& request, const Handlers& handlers,
                                         CURLU* url, const std::string& port,
                                         std::string_view address, bool fresh) {
    CURL* easy = curl_easy_init();
    MultiPtr multi = client().acquire();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        return std::unexpected(Failure{Failure::Stage::request, "could not create an HTTP request",
                                       framework::ErrorKind::internal});
    }
    Transfer transfer{handlers, easy, socket_owner::trust_for(request.trusted_uid), std::nullopt};
    // Starts empty so that describe can tell whether curl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_slist* resolve =
        curl_slist_append(nullptr, fmt::format("localhost:{}:{}", port, address).c_str());
    curl_easy_setopt(easy, CURLOPT_CURLU, url);
    // A connection kept from another address's try is not this one's.
    if (fresh) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    // An empty string turns proxies off, including those set in the environment, which would
    // otherwise receive the request.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead away from the checked address, so a 3xx reply is handed to the caller
    // like any other status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    if (request.time_limit)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
    if (request.method == "POST") {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // An empty value removes the "Expect: 100-continue" header curl may add to larger bodies,
        // and with it the wait for an interim reply.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body.size()));
        // Curl keeps this pointer and does not copy the body, so the request must outlive the
        // transfer. The size set above lets the body hold zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body.c_str());
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    // Asked before the transfer is attached, so a run that is already stale opens no connection.
    bool cancelled = handlers.stop_requested && handlers.stop_requested();
    if (!cancelled) curl_multi_add_handle(multi.get(), easy);
    while (!finished && !cancelled) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        // The handle serves one call at a time, so the only completion expected is this
        // transfer's. The result is copied out at once because the message does not outlive the
        // handle's removal.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                code = msg->data.result;
                finished = true;
            }
        }
        if (finished || transfer.stopped) break;
        int ready = 0;
        curl_multi_poll(multi.get(), nullptr, 0, k_poll_ms, &ready);
        // Before the body nothing else would ask, however the phase trickles; a flowing body asks
        // in `on_body`, so the per-part path stays as it was.
        if ((ready == 0 || !transfer.body_started) && handlers.stop_requested &&
            handlers.stop_requested()) {
            cancelled = true;
        }
    }
    // Removing an unfinished transfer closes its connection rather than returning it to the cache.
    curl_multi_remove_handle(multi.get(), easy);
    std::expected<Outcome, Failure> result = Outcome::completed;
    // The flags come before curl's code: a refusal and a stop both end as curl errors caused by
    // the callbacks' return values, and a cancelled run still has CURLE_OK, which without a head
    // would look like a cut reply.
    if (transfer.refused) {
        result = std::unexpected(Failure{Failure::Stage::endpoint, std::move(*transfer.refused),
                                         framework::ErrorKind::foreign_server});
    } else if (cancelled) {
        result = Outcome::cancelled;
    } else if (transfer.stopped) {
        result = Outcome::stopped;
    } else if (!transfer.head_seen && (code == CURLE_OK || code == CURLE_GOT_NOTHING)) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const std::string where = fmt::format("{} {}", request.method, request.url);
        result = std::unexpected(
            Failure{Failure::Stage::request, fmt::format("{}: {}", where, cut_head_text(status))});
    } else if (code != CURLE_OK) {
        // Failures before the head name the method and URL. Later ones carry only the cause, and
        // their stage tells the caller that a head was already delivered.
        const bool after_head = transfer.head_seen;
        std::string text = describe(code, errbuf, easy);
        if (!after_head) text = fmt::format("{} {}: {}", request.method, request.url, text);
        result =
            std::unexpected(Failure{after_head ? Failure::Stage::body : Failure::Stage::request,
                                    std::move(text), kind_of(code, easy)});
    }
    // Comes after the last query for error details. The header and resolve lists are freed only
    // now because curl refers to them without copying.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    client().release(std::move(multi));
    return result;
}

} // namespace

std::expected<Outcome, Failure> perform(const Request& request, const Handlers& handlers) {
    const Failure refused{Failure::Stage::endpoint, std::string(config::k_not_local_error),
                          framework::ErrorKind::refused_endpoint};
    // One parse decides both the check and the connection: curl is handed this very handle.
    UrlPtr url(curl_url());
    // The scheme may be missing: "localhost:8080" is read as host "localhost", port 8080, over
    // http.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_GUESS_SCHEME) !=
                    CURLUE_OK) {
        return std::unexpected(Failure{
            Failure::Stage::request, fmt::format("{} {}: invalid URL", request.method, request.url),
            framework::ErrorKind::refused_endpoint});
    }
    const std::string host = lower_ascii(url_part(url.get(), CURLUPART_HOST).value_or(""));
    const std::string scheme = lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    // Falls back to the scheme's default, 80 for http, because the resolve entry needs an explicit
    // port.
    const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // User information is refused along with foreign hosts. In "localhost@other" curl reads
    // "localhost" as the user and "other" as the host, so a check on the raw text could be misled.
    if (!config::is_local_host(host) || (scheme != "http" && scheme != "https") || !port ||
        url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
        return std::unexpected(refused);
    }

    // "localhost" is each loopback address in turn: the user's server may listen on only one,
    // and another account's on the other. Nothing is sent on a try that fails.
    const std::vector<std::string_view> addresses =
        host == "localhost" ? std::vector<std::string_view>{"127.0.0.1", "::1"}
                            : std::vector<std::string_view>{"127.0.0.1"};
    std::optional<Failure> first_refusal;
    std::optional<Failure> first_absence;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto result = exchange(request, handlers, url.get(), *port, addresses[i], i > 0);
        // Stopped and cancelled are outcomes, not failures, so they end the loop here too.
        if (result) return result;
        if (result.error().kind == framework::ErrorKind::foreign_server) {
            if (!first_refusal) first_refusal = std::move(result.error());
        } else if (result.error().kind == framework::ErrorKind::not_running) {
            if (!first_absence) first_absence = std::move(result.error());
        } else {
            // After a timeout or a broken exchange the request may already have reached the
            // server, and trying the next address could run it twice.
            return result;
        }
    }
    // None of them is the user's: the refusal names the account that runs one.
    return std::unexpected(first_refusal ? std::move(*first_refusal) : std::move(*first_absence));
}

std::string_view reason_phrase(long status) {
    static const std::pair<long, std::string_view> k_phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A plain scan is enough for a short table. The views point at string literals, so callers may
    // keep them.
    for (const auto& [code, phrase] : k_phrases) {
        if (code == status) return phrase;
    }
    return {};
}

} // namespace morvik_lib::ai::http_client
