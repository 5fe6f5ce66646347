// When the desktop host loads a window's page again that never ended, on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "gtk/gtk_load_watch.hpp"

namespace {

using framework::gtk::LoadWatch;
using std::chrono::milliseconds;
using Verdict = LoadWatch::Verdict;

// A load gets 15 seconds, and a stuck one is reloaded at most twice before the watch gives up.
constexpr LoadWatch::Limits k_limits{milliseconds(15'000), 2};
// A start far from zero keeps the event times apart from a default time_point.
const LoadWatch::Clock::time_point k_start{std::chrono::hours(100)};

// At `at` ms after the first request: a request, the load's end, or a check and what it must say.
struct Event {
    enum Kind { request, loaded, check } kind;
    int at;
    Verdict verdict = Verdict::idle;
    // For wait this is the time left to the deadline, for reload the whole new deadline; it stays
    // 0 for idle and give_up.
    int next = 0; // ms, for wait and reload
    // Reloads made so far. The count outlives the end of a watch and starts over with a request
    // made after that end.
    int tries = 0;
};

// In the late timer case the first deadline is 15,000 but the check comes at 17,500, so the second
// deadline is 17,500 + 15,000 = 32,500 and the third 47,500, where no try is left and the watch
// gives up.
TEST(GtkLoadWatch, ReloadsAStuckLoadAtItsDeadlineAndGivesUpAfterTheLastTry) {
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"never asked", {{Event::check, 0}, {Event::check, 60'000}}},
        {"loaded in time: never reloaded",
         {{Event::request, 0},
          {Event::check, 14'999, Verdict::wait, 1},
          {Event::loaded, 15'000},
          {Event::check, 15'000},
          {Event::check, 90'000}}},
        {"each try gets the whole deadline, counted from when it was made",
         {{Event::request, 0},
          {Event::check, 1'000, Verdict::wait, 14'000},
          // A late timer (a busy main loop): the next try's deadline starts at the reload.
          {Event::check, 17'500, Verdict::reload, 15'000, 1},
          {Event::check, 32'499, Verdict::wait, 1, 1},
          {Event::check, 32'500, Verdict::reload, 15'000, 2},
          {Event::check, 40'000, Verdict::wait, 7'500, 2},
          {Event::check, 47'500, Verdict::give_up, 0, 2},
          {Event::check, 120'000, Verdict::idle, 0, 2}}},
        {"a reload that loads ends the watch",
         {{Event::request, 0},
          {Event::check, 15'000, Verdict::reload, 15'000, 1},
          {Event::loaded, 16'000},
          {Event::check, 60'000, Verdict::idle, 0, 1}}},
        {"a request while watched (the page process ended) keeps the tries left",
         {{Event::request, 0},
          {Event::check, 15'000, Verdict::reload, 15'000, 1},
          {Event::request, 20'000},
          {Event::check, 34'999, Verdict::wait, 1, 1},
          {Event::check, 35'000, Verdict::reload, 15'000, 2},
          {Event::request, 36'000},
          {Event::check, 51'000, Verdict::give_up, 0, 2}}},
        {"a request after a load starts with all its tries",
         {{Event::request, 0},
          {Event::check, 15'000, Verdict::reload, 15'000, 1},
          {Event::loaded, 16'000},
          {Event::request, 40'000},
          {Event::check, 55'000, Verdict::reload, 15'000, 1}}},
        {"after giving up a new request is watched again",
         {{Event::request, 0},
          {Event::check, 15'000, Verdict::reload, 15'000, 1},
          {Event::check, 30'000, Verdict::reload, 15'000, 2},
          {Event::check, 45'000, Verdict::give_up, 0, 2},
          {Event::request, 50'000},
          {Event::check, 65'000, Verdict::reload, 15'000, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoadWatch watch(k_limits);
        for (const auto& e : c.events) {
            // Names the event's time beside the case in each failure, since one case checks
            // several times.
            SCOPED_TRACE(e.at);
            const auto now = k_start + milliseconds(e.at);
            if (e.kind == Event::request) {
                watch.requested(now);
                EXPECT_TRUE(watch.watching());
            } else if (e.kind == Event::loaded) {
                watch.settled();
                EXPECT_FALSE(watch.watching());
            } else {
                const auto step = watch.check(now);
                EXPECT_EQ(step.verdict, e.verdict);
                EXPECT_EQ(step.next, milliseconds(e.next));
                EXPECT_EQ(step.tries, e.tries);
                // A wait or a reload leaves the watch running. Idle and give_up mean it is over,
                // which is why a check long after give_up expects idle and not a second give_up.
                EXPECT_EQ(watch.watching(),
                          e.verdict == Verdict::wait || e.verdict == Verdict::reload);
            }
        }
    }
}

// With no reloads allowed, the deadline still has to pass first: at 9,999 ms the watch waits, at
// 10,000 ms it gives up with a count of 0.
TEST(GtkLoadWatch, NoTriesMeansGivingUpAtTheFirstDeadline) {
    LoadWatch watch({milliseconds(10'000), 0});
    watch.requested(k_start);
    EXPECT_EQ(watch.check(k_start + milliseconds(9'999)).verdict, Verdict::wait);
    const auto step = watch.check(k_start + milliseconds(10'000));
    EXPECT_EQ(step.verdict, Verdict::give_up);
    EXPECT_EQ(step.tries, 0);
    EXPECT_FALSE(watch.watching());
}

} // namespace
