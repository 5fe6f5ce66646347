#include "reminders/reminder_notify.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
    bool save_fails = false;
    std::uint64_t due = 2;
    std::size_t listeners = 1; // pages listening for the notice
    std::vector<std::uint64_t> notices; // the notices a page heard
    int purges = 0;
    int saves = 0;
};

rn::SchedulerEnv env_of(Day& d) {
    rn::SchedulerEnv env;
    env.enabled = [&d] { return d.enabled; };
    env.local_now = [&d] { return std::pair{d.day, d.secs}; };
    env.target = [&d] { return d.target; };
    env.load_last_fired = [&d] { return d.file_day; };
    env.save_last_fired = [&d](std::uint32_t day) -> std::expected<void, std::string> {
        ++d.saves;
        if (d.save_fails) return std::unexpected(std::string("write notify state: read-only"));
        d.file_day = day;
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

constexpr std::uint32_t hms(std::uint32_t h, std::uint32_t m, std::uint32_t s) { return h * 3600 + m * 60 + s; }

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
    for (const auto& [text, want] : cases) EXPECT_EQ(rn::parse_notify_state(text), want) << text;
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
    EXPECT_EQ(shell_support::read_file(m_home.file("reminder_notify.json")), "{\n  \"lastFiredDay\": 739001\n}");
    EXPECT_EQ(rn::load_last_fired(app), 739'001u);
    // A folder in the way of the file: the rename fails and the old day stays readable.
    std::filesystem::remove(m_home.file("reminder_notify.json"));
    std::filesystem::create_directories(m_home.file("reminder_notify.json") / "x");
    auto failed = rn::save_last_fired(app, 739'002);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("commit notify state: ")) << failed.error();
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
        for (const auto& e : m_app.host->events("main")) n += e.value("event", "") == "reminder-notify";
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
    EXPECT_EQ(shell_support::read_file(m_home.file("reminder_notify.json")), rn::render_notify_state(today));
    EXPECT_EQ(s.evaluate().kind, Kind::sleep);
    EXPECT_EQ(notices(), 1u);
}

TEST_F(SchedulerFiles, PurgeSavesAndAnnouncesTheCount) {
    using morvik_lib::action_items::ActionItemStore;
    auto store = m_app.handle().state<ActionItemStore>();
    ASSERT_TRUE(store);
    for (int k = 0; k < 3; ++k) {
        const auto id = store->add("old " + std::to_string(k), "slack:#a", "", "", 0);
        for (std::uint32_t day = 1; day <= 3; ++day) store->defer(id, day);
    }
    store->add("kept", "slack:#a", "", "", 0);
    ::chmod(m_home.dir().c_str(), 0500); // the save fails; the events still go out
    rn::purge_due_again(m_app.handle(), *store, 10);
    ::chmod(m_home.dir().c_str(), 0700);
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
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(rn::load_last_fired(app));
    EXPECT_FALSE(std::filesystem::exists(m_home.file("reminder_notify.json.tmp")));
}

} // namespace
