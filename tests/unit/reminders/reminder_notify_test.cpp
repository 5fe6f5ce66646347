#include "reminders/reminder_notify.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <tuple>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "disk_fault/disk_fault.hpp"
#include "reminders/reminder_state.hpp"
#include "shell_support.hpp"

namespace {

namespace rn = morvik_lib::reminder_notify;
using Kind = rn::Wait::Kind;
using std::chrono::seconds;

// A day of the scheduler on a fake clock: the file, the store's due count and the notices.
struct Day {
    bool enabled = true;
    std::uint32_t day = 739'000;
    std::uint32_t secs = 0;
    morvik_lib::config::HourMinute target{17, 30};
    std::optional<std::uint32_t> file_day;
    std::vector<std::uint32_t> file_days; // the days before `file_day`
    bool read_fails = false;
    bool save_fails = false;
    std::uint64_t due = 2;
    std::size_t listeners = 1;          // pages listening for the notice
    std::vector<std::uint64_t> notices; // the notices a page heard
    int purges = 0;
    int saves = 0;
};

rn::SchedulerEnv env_of(Day& d) {
    rn::SchedulerEnv env;
    env.enabled = [&d] { return d.enabled; };
    env.local_now = [&d] { return std::pair{d.day, d.secs}; };
    env.target = [&d] { return d.target; };
    env.load_notified = [&d]() -> morvik_lib::Result<std::vector<std::uint32_t>> {
        if (d.read_fails)
            return std::unexpected(morvik_lib::Error(morvik_lib::ErrorKind::io, "EIO"));
        auto days = d.file_days;
        if (d.file_day) days.push_back(*d.file_day);
        return days;
    };
    env.save_notified = [&d](const std::vector<std::uint32_t>& days) -> morvik_lib::Result<void> {
        ++d.saves;
        if (d.save_fails) return std::unexpected(std::string("write notify state: read-only"));
        d.file_day = days.back();
        d.file_days.assign(days.begin(), days.end() - 1);
        return {};
    };
    env.purge = [&d](std::uint32_t) { ++d.purges; };
    env.due_count = [&d](std::uint32_t) { return d.due; };
    env.emit_notify = [&d](std::uint64_t count) {
        if (d.listeners > 0) d.notices.push_back(count);
        return d.listeners;
    };
    return env;
}

constexpr std::uint32_t hms(std::uint32_t h, std::uint32_t m, std::uint32_t s) {
    return h * 3600 + m * 60 + s;
}

TEST(NotifyScheduler, OneNoticeAtTheTimeThenSleepToMidnight) {
    Day d;
    rn::NotifyScheduler s(env_of(d));
    d.secs = hms(17, 29, 59);
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(1)}));
    d.secs = hms(17, 30, 0);
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::at_once, {}}));
    EXPECT_EQ(d.notices, std::vector<std::uint64_t>{2});
    EXPECT_EQ(d.file_day, d.day);
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(23'400)}));
    // Across midnight: the new day sleeps to the target, then notices again.
    d.day += 1;
    d.secs = 0;
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(hms(17, 30, 0))}));
    d.secs = hms(18, 0, 0);
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
    EXPECT_EQ(d.notices.size(), 2u);
    EXPECT_EQ(d.purges, 5);
}

TEST(NotifyScheduler, NothingDueLooksEveryMinuteUntilMidnight) {
    Day d;
    d.due = 0;
    rn::NotifyScheduler s(env_of(d));
    d.secs = hms(17, 30, 0);
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(60)}));
    d.secs = hms(23, 59, 30);
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(30)}));
    for (std::uint32_t late : {86'399u, 86'400u, 90'000u}) {
        d.secs = late;
        EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(1)})) << late;
    }
    d.secs = hms(19, 12, 0);
    d.due = 1;
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
    EXPECT_EQ(d.notices, std::vector<std::uint64_t>{1});
}

TEST(NotifyScheduler, AFailedSaveStillGivesOneNoticeADayAndAWait) {
    Day d;
    d.save_fails = true;
    rn::NotifyScheduler s(env_of(d));
    d.secs = hms(17, 45, 0);
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(86'400 - hms(17, 45, 0))}));
    }
    EXPECT_EQ(d.notices.size(), 1u);
    EXPECT_EQ(d.saves, 1);
    d.day += 1;
    EXPECT_EQ(s.evaluate().kind, Kind::at_once); // the next day notices again
    EXPECT_EQ(d.notices.size(), 2u);
}

// However the clock moves between days, each day gets one notice: a day it comes back to was
// notified already, after a restart too (the file keeps the recent days).
TEST(NotifyScheduler, OneNoticePerDayWhateverTheClockDid) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> days; // offsets from the first day, evaluated in turn
        bool restart_between = false;    // a new scheduler for each day, on the same file
        std::size_t notices;
    };
    const std::vector<Case> cases = {
        {"forward and back", {0, 1, 0}, false, 2},
        {"forward and back, restarted", {0, 1, 0}, true, 2},
        {"a jump of a year and back", {0, 365, 0, 1}, false, 3},
        {"back and forth over a week", {0, 1, 2, 3, 0, 1, 2, 3, 4}, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Day d;
        d.secs = hms(18, 0, 0);
        const std::uint32_t first = d.day;
        std::optional<rn::NotifyScheduler> s;
        for (const auto offset : c.days) {
            if (!s || c.restart_between) s.emplace(env_of(d));
            d.day = first + offset;
            for (int k = 0; k < 3; ++k)
                (void)s->evaluate();
        }
        EXPECT_EQ(d.notices.size(), c.notices);
    }
    // The list is capped: the oldest days go first.
    Day d;
    d.secs = hms(18, 0, 0);
    rn::NotifyScheduler s(env_of(d));
    const std::uint32_t first = d.day;
    for (std::uint32_t k = 0; k < rn::k_recent_days + 3; ++k) {
        d.day = first + k;
        (void)s.evaluate();
    }
    EXPECT_EQ(d.file_days.size() + 1, rn::k_recent_days);
    EXPECT_EQ(d.file_day, d.day);
}

// While the notice's file cannot be read, whether today's notice went out is not known: none is
// sent and nothing is written, and it is looked at again within a minute.
TEST(NotifyScheduler, ANoticeFileThatCannotBeReadHoldsTheNotice) {
    Day d;
    d.read_fails = true;
    d.secs = hms(18, 0, 0);
    rn::NotifyScheduler s(env_of(d));
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(60)}));
    EXPECT_TRUE(d.notices.empty());
    EXPECT_EQ(d.saves, 0);
    d.read_fails = false;
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
    EXPECT_EQ(d.notices.size(), 1u);
    d.read_fails = true; // known sent here: still none
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(6 * 3600)}));
    EXPECT_EQ(d.notices.size(), 1u);
}

TEST(NotifyScheduler, ANoticeNobodyHeardIsNotSentAndIsTriedAgainWithinAMinute) {
    Day d;
    d.listeners = 0;
    rn::NotifyScheduler s(env_of(d));
    for (std::uint32_t at : {hms(18, 0, 0), hms(18, 1, 0), hms(23, 59, 40)}) {
        d.secs = at;
        EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(std::min(60u, 86'400 - at))})) << at;
        EXPECT_TRUE(s.unheard());
    }
    EXPECT_EQ(d.saves, 0);
    EXPECT_FALSE(d.file_day);
    EXPECT_EQ(s.notices(), 0u);
    d.listeners = 1;
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
    EXPECT_FALSE(s.unheard());
    EXPECT_EQ(d.file_day, d.day);
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(20)}));
    EXPECT_EQ(d.notices, std::vector<std::uint64_t>{2});
    EXPECT_EQ(s.notices(), 1u);
}

TEST(NotifyScheduler, RestartAfterANoticeAndDisabled) {
    Day d;
    d.file_day = d.day;
    d.secs = hms(18, 0, 0);
    rn::NotifyScheduler s(env_of(d));
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::sleep, seconds(6 * 3600)}));
    EXPECT_TRUE(d.notices.empty());
    d.enabled = false;
    EXPECT_EQ(s.evaluate(), (rn::Wait{Kind::for_wake, {}}));
    EXPECT_EQ(d.purges, 1); // nothing at all while disabled
    d.target = {9, 0};
    d.file_day.reset();
    d.enabled = true;
    d.secs = hms(10, 0, 0);
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
}

// The driver's timing on a fake steady clock over the fake wall clock of a `Day`: awake, both
// run together; asleep (or when the clock is set), only the wall clock moves. Evaluates when the
// driver would and keeps the wall time of every notice.
class Machine {
public:
    using ms = std::chrono::milliseconds;
    Machine(Day& d, ms wall, ms reread) : m_d(d), m_s(env_of(d)), m_wall(wall), m_reread(reread) {
        evaluate();
    }
    void awake_for(ms span) {
        const auto end = m_steady + span;
        while (m_next <= end) {
            m_wall += std::chrono::duration_cast<ms>(m_next - m_steady);
            m_steady = m_next;
            evaluate();
        }
        m_wall += std::chrono::duration_cast<ms>(end - m_steady);
        m_steady = end;
    }
    void wall_jumps(ms by) { m_wall += by; }
    const std::vector<ms>& notices() const { return m_notices; }

private:
    void evaluate() {
        const auto secs = std::chrono::duration_cast<seconds>(m_wall).count();
        m_d.day = 739'000 + static_cast<std::uint32_t>(secs / 86'400);
        m_d.secs = static_cast<std::uint32_t>(secs % 86'400);
        const auto before = m_d.notices.size();
        auto wait = m_s.evaluate();
        for (int again = 0; wait.kind == Kind::at_once && again < 2; ++again)
            wait = m_s.evaluate();
        if (m_d.notices.size() > before) m_notices.push_back(m_wall);
        m_next = rn::next_evaluation(wait, m_steady, m_reread);
    }
    Day& m_d;
    rn::NotifyScheduler m_s;
    std::chrono::steady_clock::time_point m_steady{};
    std::chrono::steady_clock::time_point m_next{};
    ms m_wall;
    ms m_reread;
    std::vector<ms> m_notices;
};

// A lid closed before the set time and opened after it, a night's sleep after a notice, the
// clock set on while awake: each notice comes within one re-read period of the set time, or of
// the wake when that is later. Sleeping by the steady clock toward the plan, they came an hour
// and more late, or not at all in the window.
TEST(NotifyDriver, TheWallClockIsReadAgainWithinAPeriodWhateverTheSteadyClockDid) {
    using ms = Machine::ms;
    using std::chrono::hours;
    using std::chrono::minutes;
    const auto at = [](std::uint32_t day, std::uint32_t h, std::uint32_t m) {
        return ms(seconds(day * 86'400 + hms(h, m, 0)));
    };
    struct Case {
        const char* what;
        ms start;
        ms awake_before;
        ms jump; // of the wall clock alone
        ms awake_after;
        ms reread;
        std::vector<ms> set_times; // of the days that get a notice
    };
    const ms minute = rn::k_reread_period;
    const std::vector<Case> cases = {
        {"lid shut 17:00, open 18:30",
         at(0, 16, 59),
         minutes(1),
         minutes(90),
         minutes(5),
         minute,
         {at(0, 17, 30)}},
        {"notice, then asleep 18:00 until 17:00",
         at(0, 17, 29),
         minutes(31),
         hours(23),
         minutes(40),
         minute,
         {at(0, 17, 30), at(1, 17, 30)}},
        {"lid shut 17:00, open 17:40 the next day",
         at(0, 16, 0),
         hours(1),
         hours(24) + minutes(40),
         minutes(5),
         minute,
         {at(1, 17, 30)}},
        {"clock set on by 45 min at 17:00",
         at(0, 17, 0),
         seconds(10),
         minutes(45),
         seconds(10),
         seconds(2),
         {at(0, 17, 30)}},
    };
    for (const auto& c : cases) {
        Day d;
        Machine m(d, c.start, c.reread);
        m.awake_for(c.awake_before);
        const ms jumped_at = c.start + c.awake_before;
        m.wall_jumps(c.jump);
        m.awake_for(c.awake_after);
        EXPECT_EQ(m.notices().size(), c.set_times.size()) << c.what;
        if (m.notices().size() != c.set_times.size()) continue;
        for (std::size_t k = 0; k < c.set_times.size(); ++k) {
            const ms due = c.set_times[k];
            const ms from = due < jumped_at ? due : std::max(due, jumped_at + c.jump);
            EXPECT_GE(m.notices()[k].count(), from.count()) << c.what << " #" << k;
            EXPECT_LE(m.notices()[k].count(), (from + c.reread).count()) << c.what << " #" << k;
        }
    }
}

TEST(NotifyDriver, NoWaitOutlastsTheRereadPeriod) {
    const std::chrono::steady_clock::time_point t0{};
    const std::vector<std::tuple<rn::Wait, seconds, seconds>> cases = {
        {{Kind::sleep, seconds(23'400)}, seconds(60), seconds(60)},
        {{Kind::sleep, seconds(30)}, seconds(60), seconds(30)},
        {{Kind::sleep, seconds(0)}, seconds(60), seconds(1)},
        {{Kind::sleep, seconds(600)}, seconds(2), seconds(2)},
        {{Kind::for_wake, {}}, seconds(60), seconds(60)}, // disabled: still looks once a minute
        {{Kind::at_once, {}}, seconds(60), seconds(0)},
    };
    for (const auto& [wait, reread, after] : cases) {
        const auto next = rn::next_evaluation(wait, t0, reread);
        const auto waited = std::chrono::duration_cast<seconds>(next - t0);
        EXPECT_EQ(waited.count(), after.count()) << wait.sleep.count() << " " << reread.count();
    }
}

// The set time is local: a new zone is seen by the next reading, without anyone calling tzset.
TEST(NotifyLocalTime, ANewZoneIsSeenAtTheNextReading) {
    using namespace std::chrono;
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    const auto tp = sys_days{2026y / January / 5} + 10h;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const auto [utc_day, utc_secs] = rn::local_day_secs(tp);
    EXPECT_EQ(utc_secs, hms(10, 0, 0));
    const std::vector<std::tuple<const char*, std::uint32_t, std::uint32_t>> cases = {
        {"<+07>-7", utc_day, hms(17, 0, 0)},
        {"<-11>11", utc_day - 1, hms(23, 0, 0)},
        {"<+1345>-13:45", utc_day, hms(23, 45, 0)},
    };
    for (const auto& [zone, day, secs] : cases) {
        ::setenv("TZ", zone, 1);
        EXPECT_EQ(rn::local_day_secs(tp), (std::pair{day, secs})) << zone;
    }
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(NotifyState, ReadAndWrittenForm) {
    EXPECT_EQ(rn::render_notify_state(739'000), "{\n  \"lastFiredDay\": 739000\n}");
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"{\n  \"lastFiredDay\": 739000\n}", 739'000},
        {" {\"lastFiredDay\": 5, \"other\": [1]} \n", 5},
        {"{\"lastFiredDay\": null}", std::nullopt},
        {"{}", std::nullopt},
        {"not json", std::nullopt},
        {"{\"lastFiredDay\": 5} x", std::nullopt},
        {"{\"lastFiredDay\": 5, \"lastFiredDay\": 6}", std::nullopt},
        {"{\"lastFiredDay\": \"5\"}", std::nullopt},
        {"{\"lastFiredDay\": -1}", std::nullopt},
        {"{\"lastFiredDay\": 4294967296}", std::nullopt},
        {"{\"lastFiredDay\": 5.0}", std::nullopt},
        {"[5]", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(rn::parse_notify_state(text), want) << text;
    // The recent days, oldest first and the last fired one last; a bad list is only the last.
    EXPECT_EQ(rn::render_notify_state(std::vector<std::uint32_t>{4, 7, 5}),
              "{\n  \"lastFiredDay\": 5,\n  \"recentDays\": [4, 7, 5]\n}");
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> days = {
        {rn::render_notify_state(std::vector<std::uint32_t>{4, 7, 5}), {4, 7, 5}},
        {"{\"lastFiredDay\": 5}", {5}},
        {"{\"lastFiredDay\": 5, \"recentDays\": [5, 4, 4]}", {4, 5}},
        {"{\"lastFiredDay\": 5, \"recentDays\": \"4\"}", {5}},
        {"{\"recentDays\": [4]}", {}},
        {"not json", {}},
    };
    for (const auto& [text, want] : days)
        EXPECT_EQ(rn::parse_notified_days(text), want) << text;
}

class SchedulerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        shell_support::write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_TRUE(m_app.host->listen("reminder", "action-items-changed"));
        ASSERT_TRUE(m_app.host->listen("reminder", "reminder-auto-dismissed"));
        ASSERT_EQ(m_app.start(), 0);
    }
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(SchedulerFiles, SaveLoadAndAFailedSave) {
    const auto app = m_app.handle();
    EXPECT_FALSE(rn::load_last_fired(app));
    ASSERT_TRUE(rn::save_last_fired(app, 739'001));
    EXPECT_EQ(shell_support::read_file(m_home.file("reminder_notify.json")),
              "{\n  \"lastFiredDay\": 739001\n}");
    EXPECT_EQ(rn::load_last_fired(app), 739'001u);
    // A folder in the way of the file: the rename fails and the old day stays readable.
    std::filesystem::remove(m_home.file("reminder_notify.json"));
    std::filesystem::create_directories(m_home.file("reminder_notify.json") / "x");
    auto failed = rn::save_last_fired(app, 739'002);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "commit notify state: " + m_home.file("reminder_notify.json").string() +
                  ": Is a directory");
}

// The notice's file whose read fails is not taken for no day: nothing is written over it while
// it cannot be read, and the days it holds count again once it reads.
TEST_F(SchedulerFiles, ANoticeFileThatCannotBeReadIsNotWrittenOver) {
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    const auto app = m_app.handle();
    ASSERT_TRUE(rn::save_notified_days(app, {739'000, 739'001}));
    const std::string before = shell_support::read_file(m_home.file("reminder_notify.json"));
    disk_fault::set({.name = "reminder_notify.json", .read_errno = EIO});
    auto read = rn::load_notified_days(app);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text.find("Input/output error"), std::string::npos);
    auto saved = rn::save_notified_days(app, {739'002});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, morvik_lib::ErrorKind::not_loaded);
    disk_fault::clear();
    EXPECT_EQ(shell_support::read_file(m_home.file("reminder_notify.json")), before);
    EXPECT_EQ(rn::load_notified_days(app), (std::vector<std::uint32_t>{739'000, 739'001}));
}

// The real broadcast and file: started after the notice time with an item due, no page listens
// yet, so nothing is remembered; once the popup's page listens it hears exactly one notice, and
// only then does the file hold today.
TEST_F(SchedulerFiles, TheDayIsRememberedOnlyOnceAPageHeardTheNotice) {
    const auto app = m_app.handle();
    auto store = app.state<morvik_lib::action_items::ActionItemStore>();
    ASSERT_TRUE(store);
    store->add("Call Lan", "slack:#a", "", "", 0);
    auto env = rn::real_scheduler_env(app);
    env.enabled = [] { return true; };
    env.target = [] { return morvik_lib::config::HourMinute{0, 0}; };
    rn::NotifyScheduler s(std::move(env));
    const auto today = morvik_lib::action_items::today(app);
    auto notices = [&] {
        std::size_t n = 0;
        for (const auto& e : m_app.host->events("main"))
            n += e.value("event", "") == "reminder-notify";
        return n;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto wait = s.evaluate();
        EXPECT_EQ(wait.kind, Kind::sleep);
        EXPECT_LE(wait.sleep, seconds(60));
        EXPECT_TRUE(s.unheard());
        EXPECT_FALSE(std::filesystem::exists(m_home.file("reminder_notify.json")));
    }
    ASSERT_TRUE(m_app.host->listen("main", "reminder-notify"));
    EXPECT_EQ(notices(), 0u);
    EXPECT_EQ(s.evaluate().kind, Kind::at_once);
    EXPECT_EQ(notices(), 1u);
    EXPECT_EQ(m_app.host->events("main").back()["payload"], (framework::Json{{"count", 1}}));
    EXPECT_EQ(shell_support::read_file(m_home.file("reminder_notify.json")),
              rn::render_notify_state(today));
    EXPECT_EQ(s.evaluate().kind, Kind::sleep);
    EXPECT_EQ(notices(), 1u);
}

// The running scheduler, on the runtime's timers: its waits last up to a minute, yet an item
// made due and a wake bring the notice as soon as the popup's page listens.
TEST(NotifyDriverLive, AWakeAndAPageThatStartsListeningEachEndTheWait) {
    shell_support::TempConfigHome home;
    shell_support::write_file(
        home.file("config.json"),
        R"({"version":2,"onboarded":true,"reminder":{"enabled":true,"time":"00:00"}})");
    shell_support::HeadlessApp app;
    ASSERT_EQ(app.start(), 0);
    const auto handle = app.handle();
    auto store = handle.state<morvik_lib::action_items::ActionItemStore>();
    auto runtime = handle.state<morvik_lib::reminder_state::ReminderRuntime>();
    ASSERT_TRUE(store && runtime);
    store->add("Call Lan", "slack:#a", "", "", 0);
    runtime->wake();
    ASSERT_TRUE(app.host->listen("main", "reminder-notify"));
    const auto notices = [&] {
        std::size_t n = 0;
        for (const auto& e : app.host->events("main"))
            n += e.value("event", "") == "reminder-notify";
        return n;
    };
    EXPECT_TRUE(shell_support::eventually(*app.host, [&] { return notices() == 1; }));
    EXPECT_TRUE(shell_support::eventually(*app.host, [&] {
        return rn::load_last_fired(handle) == morvik_lib::action_items::today(handle);
    }));
}

TEST(NotifyRereadRoute, RefusesBadBodiesAndWantsARunningScheduler) {
    shell_support::TempConfigHome home;
    shell_support::HeadlessApp app;
    const auto* route = app.host->context().control_route("POST", "/control/notify-reread");
    ASSERT_NE(route, nullptr);
    auto before = (*route)(framework::Json{{"seconds", 2}});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "the notification scheduler is not running");
    ASSERT_EQ(app.start(), 0);
    using framework::Json;
    for (const Json& body :
         {Json::object(), Json{{"seconds", 0}}, Json{{"seconds", 61}}, Json{{"seconds", 1.5}},
          Json{{"seconds", -2}}, Json{{"seconds", "2"}}, Json{{"seconds", 2}, {"x", 1}}, Json(2)}) {
        auto refused = (*route)(body);
        ASSERT_FALSE(refused) << body.dump();
        EXPECT_EQ(refused.error(), R"(body must be {"seconds": n} with n from 1 to 60)")
            << body.dump();
    }
    for (int n : {1, 60}) {
        auto set = (*route)(framework::Json{{"seconds", n}});
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(*set, (framework::Json{{"seconds", n}}));
    }
}

TEST_F(SchedulerFiles, PurgeSavesAndAnnouncesTheCount) {
    using morvik_lib::action_items::ActionItemStore;
    auto store = m_app.handle().state<ActionItemStore>();
    ASSERT_TRUE(store);
    for (int k = 0; k < 3; ++k) {
        const auto id = store->add("old " + std::to_string(k), "slack:#a", "", "", 0);
        for (std::uint32_t day = 1; day <= 3; ++day)
            store->defer(id, day);
    }
    store->add("kept", "slack:#a", "", "", 0);
    ASSERT_TRUE(morvik_lib::action_items::save_current(m_app.handle(), *store));
    const auto before = store->list();
    // A save that fails puts the items back as the file holds them and announces nothing.
    const auto temp = m_home.file("action_items.json.tmp." + std::to_string(::getpid()));
    std::filesystem::create_directories(temp / "blocker");
    rn::purge_due_again(m_app.handle(), *store, 10);
    EXPECT_EQ(store->list(), before);
    EXPECT_TRUE(m_app.host->events("reminder").empty());
    bool logged = false;
    for (const auto& e : morvik_lib::logbuf::get_logs()) {
        logged |= e.msg == "[notify] purge persist failed: write action items: " + temp.string() +
                               ": Is a directory";
    }
    EXPECT_TRUE(logged);
    std::filesystem::remove_all(temp);
    rn::purge_due_again(m_app.handle(), *store, 10);
    EXPECT_EQ(store->list().size(), 1u);
    const auto& events = m_app.host->events("reminder");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value("event", ""), "action-items-changed");
    EXPECT_EQ(events[1].value("event", ""), "reminder-auto-dismissed");
    EXPECT_EQ(events[1]["payload"], (framework::Json{{"count", 3}}));
    rn::purge_due_again(m_app.handle(), *store, 10); // nothing expired: no events
    EXPECT_EQ(m_app.host->events("reminder").size(), 2u);
}

} // namespace

namespace {

// Without one lock for the file, two saves share "reminder_notify.json.tmp": one renames the
// other's half-written temp away and the second rename fails.
TEST_F(SchedulerFiles, ConcurrentSavesEachCommitWhole) {
    const auto app = m_app.handle();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (std::uint32_t w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (std::uint32_t k = 0; k < 50; ++k) {
                if (!rn::save_last_fired(app, 700'000 + w * 1000 + k)) ++failures;
            }
        });
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(rn::load_last_fired(app));
    EXPECT_FALSE(std::filesystem::exists(
        m_home.file("reminder_notify.json.tmp." + std::to_string(::getpid()))));
}

} // namespace
