// The deadline of a window's load and its tries.
#include "gtk_load_watch.hpp"

namespace framework::gtk {

void LoadWatch::requested(Clock::time_point now) {
    // A load asked while one is watched (its page process ended meanwhile, or was ended to
    // try again) goes on with the tries left: a page that never loads is given up on.
    if (!m_watching) m_tries = 0;
    m_watching = true;
    m_since = now;
}

LoadWatch::Step LoadWatch::check(Clock::time_point now) {
    if (!m_watching) return {Verdict::idle, {}, m_tries};
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since);
    if (waited < m_limits.deadline) return {Verdict::wait, m_limits.deadline - waited, m_tries};
    if (m_tries >= m_limits.tries) {
        m_watching = false;
        return {Verdict::give_up, {}, m_tries};
    }
    ++m_tries;
    m_since = now;
    return {Verdict::reload, m_limits.deadline, m_tries};
}

} // namespace framework::gtk
