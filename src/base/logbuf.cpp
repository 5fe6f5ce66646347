/*
 * Keeps recent log records in a bounded in-memory buffer, prints them on standard error as escaped
 * single lines, and sends them to the app as "log-line" while the logs window is visible. Loggers
 * handed out by `logger` share one sink, which does this on the logging thread. They start
 * switched off until `install` sets the level, so records logged before it are dropped. Readers
 * get copies taken under the buffer's mutex, and a sequence number lets them ask for just the
 * newer ones.
 */
#include "base/logbuf.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/app_slot.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::logbuf {
namespace {

// `mutex` guards both other fields; `bytes` has to change with `entries`, or the trimming in the
// sink goes wrong.
struct Buffer {
    std::mutex mutex;
    std::deque<LogEntry> entries;
    std::size_t bytes = 0; // of the entries' texts
};

// Used both when adding and when dropping an entry, so the running total stays exact. It counts
// text only, not the container's overhead.
std::size_t text_bytes(const LogEntry& e) {
    return e.ts.size() + e.level.size() + e.target.size() + e.msg.size();
}

Buffer& buffer() {
    static Buffer b;
    return b;
}

std::atomic<std::uint64_t> g_seq{0};
std::atomic<bool> g_logs_window_visible{false};
std::atomic<bool> g_installed{false};

// The application handle "log-line" goes out through.
AppSlot& app_slot() {
    static AppSlot slot;
    return slot;
}

std::optional<framework::AppHandle> current_app() { return app_slot().get(); }

// Set while this thread emits "log-line", so a record logged inside the emit is not sent again.
thread_local bool t_emitting = false;

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
    }
}

// A record longer than the cap keeps its start, cut on a character boundary, and "…".
std::string capped_message(std::string_view payload) {
    // The ellipsis takes three bytes in UTF-8; they are taken off the cut length so that the
    // result still fits the cap.
    static constexpr std::string_view k_ellipsis = "\xE2\x80\xA6";
    if (payload.size() <= k_max_message_bytes) return std::string(payload);
    std::string out(framework::utf8_prefix(payload, k_max_message_bytes - k_ellipsis.size()));
    out += k_ellipsis;
    return out;
}

class BufferSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        LogEntry entry;
        entry.msg = capped_message(std::string_view(msg.payload.data(), msg.payload.size()));
        entry.seq = g_seq.fetch_add(1) + 1;
        entry.ts = rfc3339_local(msg.time);
        entry.level = level_name(msg.level);
        entry.target.assign(msg.logger_name.data(), msg.logger_name.size());
        {
            auto& b = buffer();
            std::lock_guard lock(b.mutex);
            b.entries.push_back(entry);
            b.bytes += text_bytes(entry);
            // Drops the oldest first. The size check in the byte rule keeps the newest record even
            // when it alone exceeds the byte limit.
            while (b.entries.size() > k_capacity ||
                   (b.bytes > k_max_total_bytes && b.entries.size() > 1)) {
                b.bytes -= text_bytes(b.entries.front());
                b.entries.pop_front();
            }
        }
        const auto line = fmt::format("{} {} {}: {}\n", entry.ts, entry.level,
                                      escape_controls(entry.target), escape_controls(entry.msg));
        // The line goes out in one call, so lines from several threads do not mix.
        std::fwrite(line.data(), 1, line.size(), stderr);
        // A record logged during an emit is still buffered and printed; just the sending is
        // skipped, which ends the recursion.
        if (!g_logs_window_visible.load() || t_emitting) return;
        // Emitted outside the cell's lock: a record logged inside the emit takes it again.
        if (auto app = current_app()) {
            t_emitting = true;
            app->emit("log-line", to_json(entry));
            t_emitting = false;
        }
    }
    void flush() override {}
    // The line layout is fixed in `log`, so spdlog patterns and formatters have no effect here.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

std::shared_ptr<BufferSink> sink() {
    static auto s = std::make_shared<BufferSink>();
    return s;
}

// Makes lookup and registration in `logger` one step. It is not recursive, so `logger` must not be
// called while it is held.
std::mutex& loggers_mutex() {
    static std::mutex m;
    return m;
}

// `pred` runs with the buffer locked, so it must not log: the sink would wait for the same mutex.
template <typename Pred>
std::vector<LogEntry> copy_if(Pred pred) {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    std::vector<LogEntry> out;
    for (const auto& e : b.entries) {
        if (pred(e)) out.push_back(e);
    }
    return out;
}

// C1 controls (U+0085, the next line, among them), the line and paragraph separators and the
// bidirectional controls: each would split a record's line or reorder the words after it.
bool breaks_or_reorders(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t n = text_utf8::valid_sequence_length(text, i);
            // Not a valid sequence: one byte is escaped and the next is examined on its own.
            if (n == 0) {
                // A lone byte of 0x80 to 0x9f is a C1 control to a terminal that is not UTF-8.
                out += fmt::format("\\x{:02x}", u);
                ++i;
                continue;
            }
            const std::string_view sequence = text.substr(i, n);
            char32_t cp = static_cast<unsigned char>(sequence[0]) & (0x7f >> n);
            for (const char more : sequence.substr(1))
                cp = cp << 6 | (static_cast<unsigned char>(more) & 0x3f);
            if (breaks_or_reorders(cp)) {
                out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
            } else {
                out += sequence;
            }
            i += n;
            continue;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            // Covers the escape character too, written as \x1b, so logged text cannot start a
            // terminal sequence.
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

framework::Json to_json(const LogEntry& e) {
    return framework::Json{
        {"seq", e.seq}, {"ts", e.ts}, {"level", e.level}, {"target", e.target}, {"msg", e.msg}};
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    std::lock_guard lock(loggers_mutex());
    if (auto existing = spdlog::get(target)) return existing;
    auto made = std::make_shared<spdlog::logger>(target, sink());
    // Before `install` a logger starts off; afterwards it takes the global level.
    made->set_level(g_installed.load() ? spdlog::get_level() : spdlog::level::off);
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Registered by someone else between the lookup and now: use theirs.
        if (auto existing = spdlog::get(target)) return existing;
    }
    return made;
}

void install() {
    // Fetched before the lock is taken, because `logger` locks the same mutex.
    auto shell = logger("morvik_lib");
    {
        std::lock_guard lock(loggers_mutex());
        g_installed.store(true);
        spdlog::set_default_logger(shell);
    }
    // Reaches the loggers already registered, switching on those made early.
    spdlog::set_level(spdlog::level::warn);
}

std::vector<LogEntry> get_logs() {
    return copy_if([](const LogEntry&) { return true; });
}

// Numbers start at 1, so 0 returns the whole buffer.
std::vector<LogEntry> get_logs_since(std::uint64_t after) {
    return copy_if([after](const LogEntry& e) { return e.seq > after; });
}

// The sequence counter keeps running, so a reader's last number stays usable after a clear.
void clear_logs() {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    b.entries.clear();
    b.bytes = 0;
}

void set_app(const framework::AppHandle& app) { app_slot().offer(app); }

void set_logs_window_visible(bool visible) { g_logs_window_visible.store(visible); }

std::string rfc3339_local(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    // Rounds down, not toward zero, so the fraction is not negative before 1970: -0.5 s becomes -1
    // s plus 500,000,000 ns.
    const auto secs = floor<seconds>(tp);
    const auto nanos = duration_cast<nanoseconds>(tp - secs).count();
    const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // Uses the shortest of three, six or nine digits that loses nothing: 120,000,000 ns gives
        // .120 and 1,500,000 ns gives .001500.
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    const long offset_min = tm.tm_gmtoff / 60;
    // The sign is printed separately, as division would leave it on both parts: -12600 s is -210
    // minutes, written -03:30.
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    out += fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
    return out;
}

} // namespace morvik_lib::logbuf
