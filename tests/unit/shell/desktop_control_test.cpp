/*
 * Exercises the control operations that steer the simulated desktop and the app's clock: reading
 * RFC 3339 times, moving the clock, replacing the scene and writing marks. The parser cases need
 * no fixture; the others start from a freshly loaded scene and a new clock, so the clock's offset
 * and the desktop's time both begin at zero. A success is read from the returned JSON and from
 * clock and desktop, a refusal mostly from those staying as they were. The last two cases go
 * through the routes of a headless application, where the app's own clock moves instead of the
 * fixture's.
 */
#include "shell/desktop_control.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reminders/reminder_state.hpp"
#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

using framework::Json;
namespace dc = morvik_lib::desktop_control;
using namespace std::chrono;

// The cast cuts toward zero, so anything finer than a millisecond is dropped.
std::int64_t epoch_ms(system_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

TEST(DesktopControlTime, ParsesOffsetsAndFractions) {
    // 17:29:50+07:00, 10:29:50Z and 05:59:50-04:30 are one instant and share one value, since the
    // offset is subtracted from the written time. The nine fraction digits of the last row must
    // end in 999 ms; rounding would give 1709251200000, the next day.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-01-05T17:29:50+07:00", 1767608990000},
        {"2026-01-05T10:29:50Z", 1767608990000},
        {"2026-01-05T05:59:50-04:30", 1767608990000},
        {"2026-01-05T10:29:50.25Z", 1767608990250},
        {"2024-02-29T23:59:59.999999999+00:00", 1709251199999},
    };
    for (const auto& [text, ms] : cases) {
        auto t = dc::parse_rfc3339(text);
        ASSERT_TRUE(t) << text << ": " << t.error();
        EXPECT_EQ(epoch_ms(*t), ms) << text;
    }
}

TEST(DesktopControlTime, RefusesWhatIsNotATime) {
    // Most texts break a single rule: 2025 has no 29 February, hour 24 and second 60 are out of
    // range, an offset hour needs two digits and stays below 24, a fraction has one to nine
    // digits, and a sign cannot stand in for a digit of the year.
    for (const char* text :
         {"", "2026-01-05", "2026-01-05T17:29:50", "2026-01-05 17:29:50Z", "2026-1-05T17:29:50Z",
          "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-05T24:00:00Z",
          "2026-01-05T17:60:00Z", "2026-01-05T17:29:60Z", "2026-01-05T17:29:50+7:00",
          "2026-01-05T17:29:50+24:00", "2026-01-05T17:29:50.Z", "2026-01-05T17:29:50.1234567891Z",
          "2026-01-05T17:29:50Zjunk", "+026-01-05T17:29:50Z"}) {
        auto t = dc::parse_rfc3339(text);
        ASSERT_FALSE(t) << text;
        EXPECT_NE(t.error().find("not a time like 2026-01-05T17:29:50+07:00"), std::string::npos)
            << t.error();
    }
}

TEST(DesktopControlTime, TimesTheClockCannotHoldAreRefused) {
    // Signed 64-bit nanoseconds around 1970 reach from September 1677 to April 2262; only the
    // whole years inside that are taken. The bound applies in UTC: 2261-12-31T23:59:59-01:00 is
    // 2262-01-01T00:59:59Z and is refused, though its written year is 2261.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"0000-01-01T00:00:00Z", false},      {"1677-09-21T00:00:00Z", false},
        {"1677-12-31T23:59:59Z", false},      {"1678-01-01T00:00:00Z", true},
        {"2261-12-31T23:59:59Z", true},       {"2262-01-01T00:00:00Z", false},
        {"2262-04-12T00:00:00Z", false},      {"9999-12-31T23:59:59Z", false},
        {"2261-12-31T23:59:59-01:00", false},
    };
    for (const auto& [text, accepted] : cases) {
        auto t = dc::parse_rfc3339(text);
        EXPECT_EQ(t.has_value(), accepted) << text;
        // error() may only be read when there is no value, so a wrongly accepted text stops at the
        // check above.
        if (!accepted && !t) {
            EXPECT_EQ(t.error(),
                      fmt::format(
                          "time outside the clock's range (1678-01-01 to 2261-12-31, UTC): \"{}\"",
                          text));
        }
    }
}

class DesktopControl : public scene_support::SceneTest {
protected:
    void SetUp() override { load(Json{{"format", "simdesk/1"}, {"frontmost", nullptr}}); }
    // Belongs to the fixture, so each test gets a new one with offset 0.
    framework::Clock m_clock;
};

TEST_F(DesktopControl, ClockIsSetOrAdvanced) {
    auto set = dc::move_clock(m_clock, *m_desk, {{"set", "2026-01-05T17:29:50+07:00"}});
    ASSERT_TRUE(set) << set.error();
    const auto after_set = epoch_ms(m_clock.now());
    EXPECT_GE(after_set, 1767608990000);
    EXPECT_LT(after_set, 1767608990000 + 60'000); // time runs on from the set moment
    EXPECT_EQ(set->at("desktop_ms"), 0);          // the desktop counts from its scene load

    // The set above already left an offset, so the advance is measured as a difference: 90 seconds
    // add 90'000 ms. The desktop's time ignored the set and follows the advance alone.
    const auto offset = m_clock.offset_ms();
    auto moved = dc::move_clock(m_clock, *m_desk, {{"advance_seconds", 90}});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(m_clock.offset_ms() - offset, 90'000);
    EXPECT_EQ(m_desk->now_ms(), 90'000);
    EXPECT_EQ(moved->at("desktop_ms"), 90'000);
    ASSERT_TRUE(dc::parse_rfc3339(moved->at("now").get<std::string>()));
}

TEST_F(DesktopControl, ClockReadsBackTheEdgesOfItsRangeAndRefusesToPassThem) {
    // The late edge lies 59 seconds before the last accepted second, which leaves the running
    // clock room to be read back while still in range.
    for (const char* edge : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:00Z"}) {
        auto set = dc::move_clock(m_clock, *m_desk, {{"set", edge}});
        ASSERT_TRUE(set) << set.error();
        const auto read_back = dc::parse_rfc3339(set->at("now").get<std::string>());
        ASSERT_TRUE(read_back) << set->at("now");
        EXPECT_LT(std::abs(epoch_ms(*read_back) - epoch_ms(*dc::parse_rfc3339(edge))), 60'000)
            << set->at("now");
    }
    const auto offset = m_clock.offset_ms();
    // The last pass left the clock in the final minute of 2261, so one more hour would end in
    // 2262. The refusal must leave both the offset and the desktop's time alone.
    auto past = dc::move_clock(m_clock, *m_desk, {{"advance_seconds", 3600}});
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().text.find("would pass the clock's range"), std::string::npos)
        << past.error();
    EXPECT_EQ(m_clock.offset_ms(), offset);
    EXPECT_EQ(m_desk->now_ms(), 0);
}

TEST_F(DesktopControl, BadClockBodiesChangeNothing) {
    // A move takes exactly one of the two keys, with the right type and nothing unknown beside it.
    // 1'000'000'001 seconds is about 31.7 years, which would still fit the clock's range from
    // today, so the amount has a limit of its own.
    const std::vector<Json> bodies = {
        Json::object(),
        Json::array(),
        {{"set", 5}},
        {{"set", "tomorrow"}},
        {{"advance_seconds", -1}},
        {{"advance_seconds", 1.5}},
        {{"advance_seconds", "10"}},
        {{"advance_seconds", 1'000'000'001}},
        {{"advance_seconds", 1}, {"set", "2026-01-05T17:29:50Z"}},
        {{"advance", 1}},
    };
    for (const auto& body : bodies) {
        auto r = dc::move_clock(m_clock, *m_desk, body);
        EXPECT_FALSE(r) << body.dump();
    }
    EXPECT_EQ(m_clock.offset_ms(), 0);
    EXPECT_EQ(m_desk->now_ms(), 0);
}

TEST_F(DesktopControl, SceneIsReplacedOrRefusedWithTheOldOneKept) {
    Json scene = {{"format", "simdesk/1"},
                  {"processes", {{{"pid", 9}, {"name", "Slack"}}}},
                  {"frontmost", 9}};
    ASSERT_TRUE(dc::load_scene(*m_desk, scene));
    EXPECT_EQ(state()["frontmost"], 9);

    Json typo = scene;
    // The changed frontmost shows a half-applied scene: if values were written before the names
    // are checked, the state would read 10 instead of 9.
    typo["frontmost"] = 10;
    typo["trustd"] = false;
    auto refused = dc::load_scene(*m_desk, typo);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("trustd"), std::string::npos) << refused.error();
    EXPECT_EQ(state()["frontmost"], 9);

    EXPECT_FALSE(dc::load_scene(*m_desk, Json::array()));
    EXPECT_EQ(state()["frontmost"], 9);
}

TEST_F(DesktopControl, MarksGoToTheJournal) {
    ASSERT_TRUE(dc::mark(*m_desk, {{"mark", "step 1"}}));
    EXPECT_EQ(m_desk->report()["journal"].back()["label"], "step 1");
    for (const Json& body :
         {Json::object(), Json{{"mark", 1}}, Json{{"mark", "a"}, {"x", 1}}, Json("mark")}) {
        EXPECT_FALSE(dc::mark(*m_desk, body)) << body.dump();
    }
    // Still the first mark, so none of the refused bodies reached the journal.
    EXPECT_EQ(m_desk->report()["journal"].back()["label"], "step 1");
}

// The program's builder carries the routes; they act on the installed desktop and the app's clock.
TEST_F(DesktopControl, RoutesAreRegisteredWithTheApplication) {
    shell_support::TempConfigHome home;
    shell_support::HeadlessApp app;
    auto& ctx = app.host->context();
    for (auto [method, path] : {std::pair{"POST", "/control/scene"},
                                {"GET", "/control/desktop"},
                                {"POST", "/control/desktop"},
                                {"POST", "/control/clock"}}) {
        // Fatal, because the pointers are dereferenced below.
        ASSERT_NE(ctx.control_route(method, path), nullptr) << method << " " << path;
    }
    ASSERT_TRUE((*ctx.control_route("POST", "/control/desktop"))(Json{{"mark", "via route"}}));
    auto report = (*ctx.control_route("GET", "/control/desktop"))(Json::object());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("journal").back()["label"], "via route");
    EXPECT_TRUE(report->at("state").contains("frontmost"));

    ASSERT_TRUE((*ctx.control_route("POST", "/control/clock"))(Json{{"advance_seconds", 3600}}));
    // This is the app's clock, not m_clock: 3600 seconds are 3'600'000 ms.
    EXPECT_EQ(app.handle().clock().offset_ms(), 3'600'000);
}

// A move wakes the notification scheduler unless asked not to, as a suspend or a time sync
// would not. No scheduler runs here, so the wake stays to be seen.
TEST_F(DesktopControl, AClockMoveWakesTheSchedulerUnlessToldNot) {
    shell_support::TempConfigHome home;
    shell_support::HeadlessApp app;
    auto runtime = std::make_shared<morvik_lib::reminder_state::ReminderRuntime>(
        true, morvik_lib::config::HourMinute{17, 30});
    // The route reaches the runtime through the app's managed state; the test keeps its own share
    // to read the wake flag.
    app.handle().manage(runtime);
    const auto& route = *app.host->context().control_route("POST", "/control/clock");
    struct Case {
        Json body;
        bool moved;
        bool woke;
    };
    // A missing wake counts as true, a wake that is no boolean refuses the whole request, and wake
    // alone is not a move. The two set times are half an hour apart, so the second changes the
    // offset as well.
    const std::vector<Case> cases = {
        {{{"advance_seconds", 60}}, true, true},
        {{{"advance_seconds", 60}, {"wake", true}}, true, true},
        {{{"advance_seconds", 60}, {"wake", false}}, true, false},
        {{{"set", "2026-01-05T18:30:00Z"}, {"wake", false}}, true, false},
        {{{"set", "2026-01-05T19:00:00Z"}}, true, true},
        {{{"advance_seconds", 60}, {"wake", "no"}}, false, false},
        {{{"wake", false}}, false, false},
        {{{"advance_seconds", 60}, {"wake", false}, {"x", 1}}, false, false},
        {{{"advance_seconds", -1}, {"wake", true}}, false, false},
    };
    for (const auto& c : cases) {
        // Read anew for each row, because accepted moves add up on the one clock.
        const auto offset = app.handle().clock().offset_ms();
        const auto r = route(c.body);
        EXPECT_EQ(r.has_value(), c.moved) << c.body.dump();
        EXPECT_EQ(app.handle().clock().offset_ms() != offset, c.moved) << c.body.dump();
        // Taking the wake also clears it; otherwise the third row would still see the wake of the
        // second.
        EXPECT_EQ(runtime->take_wake(), c.woke) << c.body.dump();
    }
}

} // namespace
