#pragma once

// One application handle kept for code that is reached without one (a log sink, a lookup called
// from a reader): the first live application's, replaced once that application has ended, so a
// later application (a restart, the next test) is not answered through a dead one.

#include <mutex>
#include <optional>

#include "framework/app.hpp"

namespace morvik_lib {

class AppSlot {
public:
    void offer(const framework::AppHandle& app) {
        std::lock_guard lock(m_mutex);
        if (!m_app || !m_app->valid()) m_app = app;
    }

    std::optional<framework::AppHandle> get() const {
        std::lock_guard lock(m_mutex);
        return m_app;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<framework::AppHandle> m_app;
};

} // namespace morvik_lib
