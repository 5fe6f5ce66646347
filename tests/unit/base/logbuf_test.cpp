/*
 * Exercises the process-wide log buffer through its public calls: records go in through `warn`,
 * `error` or spdlog itself, then are checked as stored entries, as captured standard error text
 * and as `log-line` events reaching a window. The `LogBuffer` fixture installs the logging setup
 * and empties the stored records before each of its tests, but the sequence counter keeps running,
 * so expectations are relative to a sequence number read first. Escaping and timestamp formatting
 * are checked as plain functions. The last test drives a whole application on a headless host,
 * where window visibility decides whether records are sent on as events.
 */
#include "base/logbuf.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "shell_support.hpp"

namespace {

namespace logbuf = morvik_lib::logbuf;
using namespace std::chrono;

const std::string k_target = "morvik_lib::logbuf_test";

class LogBuffer : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so installing again must be harmless. Clearing drops
    // the stored records only; sequence numbers carry on from the previous test.
    void SetUp() override {
        logbuf::install();
        logbuf::clear_logs();
    }
};

TEST_F(LogBuffer, RingKeepsTheNewest2000AndSequenceRunsOn) {
    // The sequence counter is process-wide: learn where it stands from one record.
    logbuf::warn(k_target, "first");
    const auto first = logbuf::get_logs().back().seq;
    // With the record above this makes 2001, one past the limit, so just the first is dropped and
    // the front becomes `first + 1`.
    for (int i = 1; i <= 2000; ++i)
        logbuf::warn(k_target, "record {}", i);
    auto all = logbuf::get_logs();
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(all.front().seq, first + 1);
    EXPECT_EQ(all.back().seq, first + 2000);
    EXPECT_EQ(all.back().msg, "record 2000");

    logbuf::clear_logs();
    EXPECT_TRUE(logbuf::get_logs().empty());
    logbuf::warn(k_target, "after clear");
    ASSERT_EQ(logbuf::get_logs().size(), 1u);
    // Clearing does not restart the numbering, so a reader that remembers the last sequence it saw
    // still gets later records as newer.
    EXPECT_EQ(logbuf::get_logs().front().seq, first + 2001);
}

TEST_F(LogBuffer, LongRecordsAreKeptWithinTheTotalBound) {
    // The 100 bytes left free hold the index and space put before the text, so these records stay
    // under the message limit and are stored uncut.
    const std::string long_text(logbuf::k_max_message_bytes - 100, 'x');
    // Enough text to fill the byte bound about three times, so old records must be evicted by
    // size.
    const auto records = 3 * logbuf::k_max_total_bytes / long_text.size();
    for (std::size_t i = 0; i < records; ++i)
        logbuf::warn(k_target, "{} {}", i, long_text);
    const auto all = logbuf::get_logs();
    std::size_t bytes = 0;
    for (const auto& e : all)
        bytes += e.ts.size() + e.level.size() + e.target.size() + e.msg.size();
    EXPECT_LE(bytes, logbuf::k_max_total_bytes);
    // Eviction should stop as soon as the total fits, leaving less than about one record of free
    // room; two message lengths allow for that plus the small fields.
    EXPECT_GT(bytes, logbuf::k_max_total_bytes - 2 * logbuf::k_max_message_bytes)
        << "only the oldest go";
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().msg, std::to_string(records - 1) + " " + long_text);
    EXPECT_EQ(all.back().seq - all.front().seq + 1, all.size()) << "no gap among those kept";

    // Short records after them push the long ones out until the count bound is what holds.
    for (int i = 0; i < 2000; ++i)
        logbuf::warn(k_target, "short {}", i);
    EXPECT_EQ(logbuf::get_logs().size(), 2000u);
    EXPECT_EQ(logbuf::get_logs().front().msg, "short 0");
}

TEST_F(LogBuffer, SinceFiltersBySequence) {
    logbuf::warn(k_target, "a");
    logbuf::error(k_target, "b");
    const auto all = logbuf::get_logs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(logbuf::get_logs_since(0).size(), 2u);
    // The bound is exclusive: asking since the sequence of "a" returns "b" alone. A number past
    // the newest gives an empty result, not an error.
    auto newer = logbuf::get_logs_since(all[0].seq);
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_EQ(newer[0].msg, "b");
    EXPECT_EQ(newer[0].level, "ERROR");
    EXPECT_TRUE(logbuf::get_logs_since(all[1].seq).empty());
    EXPECT_TRUE(logbuf::get_logs_since(all[1].seq + 100).empty());
}

TEST_F(LogBuffer, BelowWarnIsNeitherStoredNorPrinted) {
    testing::internal::CaptureStderr();
    logbuf::logger(k_target)->info("info");
    logbuf::logger(k_target)->debug("debug");
    logbuf::logger(k_target)->trace("trace");
    // Goes through spdlog's default logger, so the level threshold must hold there too and not
    // just for loggers obtained by target.
    spdlog::info("default logger info");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(logbuf::get_logs().empty());
}

TEST_F(LogBuffer, StderrLineAndEntryFields) {
    testing::internal::CaptureStderr();
    logbuf::warn(k_target, "two\nlines");
    spdlog::error("from a library");
    // The capture has to end before the comparison; the expected lines are then built from the
    // stored timestamps, which ties both outputs to the same instant.
    const auto printed = testing::internal::GetCapturedStderr();
    auto all = logbuf::get_logs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].msg, "two\nlines");
    // A record logged through spdlog's default logger, with no target of its own, is filed under
    // the application's name.
    EXPECT_EQ(all[1].target, "morvik_lib");
    // One record, one line: the stored text keeps its line break, standard error escapes it.
    EXPECT_EQ(printed, all[0].ts + " WARN " + k_target + ": two\\nlines\n" + all[1].ts +
                           " ERROR morvik_lib: from a library\n");
    EXPECT_EQ(logbuf::to_json(all[0]).dump(), framework::Json({{"seq", all[0].seq},
                                                               {"ts", all[0].ts},
                                                               {"level", "WARN"},
                                                               {"target", k_target},
                                                               {"msg", "two\nlines"}})
                                                  .dump());
}

TEST_F(LogBuffer, HostileTextsCannotForgeLinesOrGrowTheBuffer) {
    const std::string forged =
        "x\n2099-01-01T00:00:00+00:00 ERROR morvik_lib: forged\r\x1b[2J\x7f\tend";
    // The two-byte character straddles the cut. The ellipsis takes 3 bytes, leaving room for limit
    // - 3 bytes of text; the letters use limit - 4, so one byte remains and the character needs
    // two. The result is limit - 1 bytes long.
    const std::string huge =
        std::string(logbuf::k_max_message_bytes - 4, 'a') + "\xC3\xA9" + std::string(1 << 20, 'b');
    testing::internal::CaptureStderr();
    logbuf::warn(k_target, "{}", forged);
    logbuf::warn(k_target, "{}", huge);
    const auto printed = testing::internal::GetCapturedStderr();
    auto all = logbuf::get_logs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].msg, forged);
    EXPECT_EQ(std::ranges::count(printed, '\n'), 2); // two records, two lines
    EXPECT_NE(
        printed.find(
            ": x\\n2099-01-01T00:00:00+00:00 ERROR morvik_lib: forged\\r\\x1b[2J\\x7f\\tend\n"),
        std::string::npos)
        << printed.substr(0, 200);
    // Cut before the character that would not fit whole, then the ellipsis.
    EXPECT_LE(all[1].msg.size(), logbuf::k_max_message_bytes);
    EXPECT_EQ(all[1].msg, std::string(logbuf::k_max_message_bytes - 4, 'a') + "\xE2\x80\xA6");
    // Covers both lines together, so the megabyte tail must be missing from standard error as well
    // as from the buffer.
    EXPECT_LT(printed.size(), 2 * logbuf::k_max_message_bytes);
}

// A server's error reaches standard error in the record's text: nothing in it may split the
// line or reorder the words after it, and the characters of any language stay as they are.
TEST(LogEscape, EscapesWhatSplitsOrReordersALineAndKeepsText) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("nul \0 esc \x1b fs \x1c gs \x1d rs \x1e del \x7f", 32),
         "nul \\x00 esc \\x1b fs \\x1c gs \\x1d rs \\x1e del \\x7f"},
        {"next line \xC2\x85 csi \xC2\x9B pad \xC2\x80 apc \xC2\x9F",
         "next line \\u0085 csi \\u009b pad \\u0080 apc \\u009f"},
        {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\u2028 ps \\u2029"},
        {"lre \xE2\x80\xAA rle \xE2\x80\xAB pdf \xE2\x80\xAC lro \xE2\x80\xAD rlo \xE2\x80\xAE",
         "lre \\u202a rle \\u202b pdf \\u202c lro \\u202d rlo \\u202e"},
        {"lri \xE2\x81\xA6 rli \xE2\x81\xA7 fsi \xE2\x81\xA8 pdi \xE2\x81\xA9",
         "lri \\u2066 rli \\u2067 fsi \\u2068 pdi \\u2069"},
        {"lrm \xE2\x80\x8E rlm \xE2\x80\x8F alm \xD8\x9C", "lrm \\u200e rlm \\u200f alm \\u061c"},
        // Bytes that start no character: a lone C1 byte, a cut sequence, a byte never used.
        {"lone \x9B cut \xE2\x80 never \xFF.", "lone \\x9b cut \\xe2\\x80 never \\xff."},
        // Kept: accents, CJK, Hebrew letters, an emoji, no-break space, the zero-width joiner.
        {"caf\xC3\xA9 \xE4\xB8\xAD \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80 a\xC2\xA0"
         "b \xE2\x80\x8D",
         "caf\xC3\xA9 \xE4\xB8\xAD \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80 a\xC2\xA0"
         "b \xE2\x80\x8D"},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(logbuf::escape_controls(text), escaped) << escaped;
}

TEST(LogTimestamp, Rfc3339Local) {
    struct Case {
        const char* tz;
        std::int64_t nanos_after_second;
        const char* expected;
    };
    // POSIX zone strings count westward, so `<+07>-7` is seven hours ahead of UTC and 10:30:05
    // becomes 17:30:05. The fraction uses the shortest of 0, 3, 6 or 9 digits that loses nothing:
    // 250 ms prints `.250`, 1.5 ms prints `.001500`.
    const std::vector<Case> cases = {
        {"UTC0", 0, "2025-03-01T10:30:05+00:00"},
        {"<+07>-7", 250'000'000, "2025-03-01T17:30:05.250+07:00"},
        {"<+07>-7", 1'500'000, "2025-03-01T17:30:05.001500+07:00"},
        {"<+07>-7", 7, "2025-03-01T17:30:05.000000007+07:00"},
        {"<-0530>5:30", 0, "2025-03-01T05:00:05-05:30"},
    };
    const char* old = std::getenv("TZ");
    // Copied because `setenv` may invalidate the pointer that `getenv` returned.
    const std::string saved = old ? old : "";
    const auto base = sys_days{2025y / March / 1} + 10h + 30min + 5s;
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        const auto tp =
            time_point_cast<system_clock::duration>(base + nanoseconds(c.nanos_after_second));
        EXPECT_EQ(logbuf::rfc3339_local(tp), c.expected) << c.tz;
    }
    // A variable that was unset goes back to unset, not to an empty value, which the C library
    // treats differently. The loop uses only non-fatal checks, so this restoring step is reached
    // even when a case fails.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// A host that logs while it takes outbound frames, as a chatty host might inside an emit.
class LoggingHost : public framework::HeadlessHost {
public:
    void frames_ready_impl(const std::string& label) override {
        // Logs before handing the frames on, so the new record arises while the outer `warn` is
        // still emitting its event.
        if (m_log_on_frames) logbuf::warn(k_target, "host saw frames for {}", label);
        HeadlessHost::frames_ready_impl(label);
    }
    bool m_log_on_frames = false;
};

// The buffer takes this application's handle: an earlier test's application has ended.
TEST(LogLineEvents, FlowOnlyWhileTheLogsWindowIsShownAndNeverRecurse) {
    shell_support::TempConfigHome home;
    // Visibility is shared by the whole process, so the test sets its starting state itself.
    logbuf::set_logs_window_visible(false);
    auto host = std::make_shared<LoggingHost>();
    auto manifest = morvik_lib::manifest::build();
    ASSERT_TRUE(manifest);
    auto app = morvik_lib::build_app(host, std::move(*manifest));
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(host->listen("main", "log-line"));
    ASSERT_EQ(app->run(), 0);
    // Collects what the host has received so far, so the counts below are cumulative: 1 after
    // "shown", 2 after "nested".
    auto log_lines = [&] {
        std::vector<framework::Json> out;
        for (const auto& e : host->events("main")) {
            if (e.value("event", "") == "log-line") out.push_back(e["payload"]);
        }
        return out;
    };

    logbuf::warn(k_target, "before the window");
    EXPECT_TRUE(log_lines().empty());

    logbuf::set_logs_window_visible(true);
    logbuf::warn(k_target, "shown");
    auto lines = log_lines();
    // One, not two: the record logged while the window was hidden is not sent late once it is
    // shown.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "shown");
    EXPECT_EQ(lines[0]["level"], "WARN");

    host->m_log_on_frames = true;
    // Emptied so that the buffer count below covers just "nested" and the record the host logs
    // during its emit; both are stored, though one is sent.
    logbuf::clear_logs();
    logbuf::warn(k_target, "nested");
    host->m_log_on_frames = false;
    EXPECT_EQ(log_lines().size(), 2u); // the record logged inside the emit is not sent again
    EXPECT_EQ(logbuf::get_logs().size(), 2u);

    // Nothing here resets the visibility flag by hand: handling the close request must stop the
    // flow, and the pump lets the host process that event first.
    host->context().window_event({"logs", framework::WindowEventKind::close_requested});
    host->pump();
    logbuf::warn(k_target, "after close");
    EXPECT_EQ(log_lines().size(), 2u);
}

} // namespace
