#pragma once
// One window's sizes as the host learns them: which size the user gave it, which requests of
// the host's still wait for their answer, and when the window wants fitting into its monitor
// again. Plain bookkeeping fed the host's requests, the window's configure events and the
// monitor it is on, in the order they come; no GTK header needed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "gtk_fit.hpp"

namespace framework::gtk {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The monitor a window is on: its geometry and its work area (logical pixels).
struct Screen {
    Rect geometry;
    Rect area;
    bool operator==(const Screen&) const = default;
};

class SizeTrack {
public:
    // The window is created at `initial`.
    explicit SizeTrack(Size initial) : m_reported(initial) {}

    // Serials order the host's requests and the events it reads (X's request serials): an
    // event carries the serial of the host's last request the X server had taken in when it
    // made the event, so an event older than a request cannot be its answer.
    using Serial = std::uint64_t;

    // The host asked the window for `size`; its request goes out at `serial` or later. A size
    // the window has already brings no answer (GTK sends no request for it), so nothing waits
    // for one.
    void asked(Size size, Serial serial);
    // A configure event made at `serial` reported `size`; `fit` is the size the host fits the
    // window at on its monitor now. True when the user made it: it changes the size, is no
    // answer to a request of the host's, and is not about `fit` (the window manager keeping
    // the window inside the screen that changed, its frame counted to the pixel). An answer of
    // the size asked ends that request and every one asked before it (GTK sends only the
    // latest of several); one of another size (the window manager's constraint, or its word
    // on a request it refused) ends the oldest request it can answer. Requests for the size
    // reported wait no more.
    bool configured(Size size, Serial serial, Size fit);

    // Every request of the host's has had its answer.
    bool settled() const { return m_pending.empty(); }
    // The size the last configure event reported (the initial one before any).
    Size reported() const { return m_reported; }
    // The size the user gave the window, once they did.
    const std::optional<Size>& user() const { return m_user; }
    // The app asked for a size of its own: it replaces the user's.
    void forget_user() { m_user.reset(); }

    // The window was fitted into `screen`.
    void fitted(const Screen& screen) { m_fitted = screen; }
    // Whether the window, `outer` large with its frame, wants fitting on `screen`: never
    // fitted, fitted on another geometry or work area, or larger than the work area.
    bool wants_fit(const Screen& screen, Size outer) const;

    // Requests kept waiting for an answer; the oldest goes first (one the window manager
    // answered with another size is never answered).
    static constexpr std::size_t k_max_pending = 8;
    // How far from the host's fit a window manager's constraint may land (logical pixels).
    static constexpr int k_fit_slack = 4;

private:
    struct Request {
        Size size;
        Serial serial;
    };
    std::deque<Request> m_pending; // oldest first
    Size m_reported;
    std::optional<Size> m_user;
    std::optional<Screen> m_fitted;
};

} // namespace framework::gtk
