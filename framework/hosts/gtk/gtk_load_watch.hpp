#pragma once
// When a window's page whose load never ends is loaded again: plain time arithmetic on the
// monotonic clock, no GTK header needed.
#include <chrono>

namespace framework::gtk {

struct LoadLimits {
    // From the load request to the page connected; a page process that starts on a busy machine
    // takes seconds, a load WebKit dropped waits for ever.
    std::chrono::milliseconds deadline{std::chrono::seconds(15)};
    // Loads again after the first one, each with the full deadline.
    int tries = 3;
};

class LoadWatch {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = LoadLimits;

    enum class Verdict {
        idle,    // nothing watched: loaded, given up, or never asked
        wait,    // still within the deadline
        reload,  // past it: load again now (counted; the deadline starts anew)
        give_up, // past it after the last try: watched no more
    };

    struct Step {
        Verdict verdict = Verdict::idle;
        // Until the deadline, for `wait` and `reload`.
        std::chrono::milliseconds next{0};
        // The loads again so far, this one included.
        int tries = 0;
    };

    explicit LoadWatch(Limits limits = {}) : m_limits(limits) {}

    // A load asked for at `now`, watched from then on with the whole deadline: with all its
    // tries, or with those left when a load is watched already.
    void requested(Clock::time_point now);
    // The page has come up, loaded and connected (or is left as it is): nothing more to watch.
    void settled() { m_watching = false; }
    bool watching() const { return m_watching; }
    const Limits& limits() const { return m_limits; }

    // What to do at `now`.
    Step check(Clock::time_point now);

private:
    Limits m_limits;
    bool m_watching = false;
    Clock::time_point m_since{};
    int m_tries = 0;
};

} // namespace framework::gtk
