// A window's sizes: the host's requests, their answers and the user's changes.
#include "gtk_size_track.hpp"

#include <algorithm>
#include <cstdlib>

namespace framework::gtk {

void SizeTrack::asked(Size size, Serial serial) {
    // GTK asks nothing for the size its window has, nor twice for the same one.
    if (size == m_reported || (!m_pending.empty() && m_pending.back().size == size)) return;
    if (m_pending.size() == k_max_pending) m_pending.pop_front();
    m_pending.push_back({size, serial});
}

bool SizeTrack::configured(Size size, Serial serial, Size fit) {
    // The requests the X server had taken in when it made the event.
    const auto answerable =
        std::ranges::find_if(m_pending, [serial](const Request& r) { return r.serial > serial; });
    const auto answered = std::find_if(m_pending.begin(), answerable,
                                       [size](const Request& r) { return r.size == size; });
    if (answered != answerable) {
        m_pending.erase(m_pending.begin(), answered + 1);
        m_reported = size;
        return false;
    }
    const bool answer = answerable != m_pending.begin();
    if (answer) m_pending.pop_front();
    // A request for the size the window now has either never goes out (GTK asks nothing for
    // the size its window has) or brings that size again.
    std::erase_if(m_pending, [size](const Request& r) { return r.size == size; });
    // A move, or the window manager's second word on a size it already gave.
    if (size == m_reported) return false;
    m_reported = size;
    const bool near_fit = std::abs(size.width - fit.width) <= k_fit_slack &&
                          std::abs(size.height - fit.height) <= k_fit_slack;
    if (answer || near_fit) return false;
    m_user = size;
    return true;
}

bool SizeTrack::wants_fit(const Screen& screen, Size outer) const {
    return m_fitted != screen || outer.width > screen.area.width ||
           outer.height > screen.area.height;
}

} // namespace framework::gtk
