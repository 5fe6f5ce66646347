#pragma once
// The generation counter that every streaming run checks (`ai_action`, `read_thread_full`):
// created by the shell at setup, moved by `begin_generation` and `cancel_generation`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "framework/app.hpp"

namespace morvik_lib {

// Shared by every streaming run; a run stops once the counter moved past its generation.
class GenerationCounter {
public:
    std::uint64_t begin() { return m_value.fetch_add(1) + 1; }
    void cancel() { m_value.fetch_add(1); }
    std::uint64_t current() const { return m_value.load(); }

private:
    std::atomic<std::uint64_t> m_value{0};
};

// The counter as a run of `generation` reads it, moved on once the application is exiting: a
// quit stops every run at its next check, as a new generation would.
inline std::function<std::uint64_t()> run_generation(framework::AppHandle app,
                                                     std::shared_ptr<GenerationCounter> counter,
                                                     std::uint64_t generation) {
    return [app = std::move(app), counter = std::move(counter), generation] {
        return app.exiting() ? generation + 1 : counter->current();
    };
}

} // namespace morvik_lib
