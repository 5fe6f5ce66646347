// The settable clock and the runtime: Asio workers for async work, a growing pool for blocking
// work.
#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core.hpp"

namespace framework {

// ---- Clock ----

Clock::time_point Clock::now() const {
    using namespace std::chrono;
    // Added in milliseconds: the offset to a far date may not fit in nanoseconds, the sum does.
    const auto at = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) + milliseconds(m_offset_ms.load());
    return time_point(duration_cast<system_clock::duration>(at));
}

void Clock::set(time_point t) {
    using namespace std::chrono;
    // Subtracted in milliseconds: two far-apart times differ by more than nanoseconds can hold.
    m_offset_ms = (duration_cast<milliseconds>(t.time_since_epoch()) -
                   duration_cast<milliseconds>(system_clock::now().time_since_epoch()))
                      .count();
}

void Clock::advance(std::chrono::seconds by) {
    m_offset_ms += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
}

void Clock::reset() { m_offset_ms = 0; }

std::int64_t Clock::offset_ms() const { return m_offset_ms.load(); }

namespace detail {
namespace {

// A task that throws must not take its worker thread down.
void run_guarded(const std::function<void()>& task) {
    try {
        if (task) task();
    } catch (const std::exception& e) {
        std::cerr << "runtime task failed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "runtime task failed\n";
    }
}

// Blocking tasks may wait on one another, so a task never waits for a free thread: when no
// idle thread is there, a new one starts. Idle threads leave after a while.
class BlockingPool {
public:
    BlockingPool() : m_state(std::make_shared<State>()) {}

    ~BlockingPool() { stop(); }

    // Drops the queued tasks and waits for the running ones, but no longer than the bound: a
    // task stuck past it is reported and left behind.
    void stop() {
        std::deque<std::function<void()>> dropped;
        std::unique_lock lock(m_state->mutex);
        m_state->stop = true;
        dropped.swap(m_state->tasks);
        m_state->work.notify_all();
        const std::size_t self = m_state->ids.contains(std::this_thread::get_id()) ? 1 : 0;
        if (!m_state->done.wait_for(lock, k_stop_wait, [&] { return m_state->live <= self; })) {
            std::cerr << "runtime stopped with " << (m_state->live - self) << " blocking task(s) still running\n";
        }
    }

    void spawn(std::function<void()> task) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stop) return;
        m_state->tasks.push_back(std::move(task));
        if (m_state->tasks.size() <= m_state->idle) {
            m_state->work.notify_one();
            return;
        }
        try {
            std::thread(worker, m_state).detach();
            ++m_state->live;
        } catch (const std::system_error& e) {
            // Out of threads: the task waits for the next free one.
            std::cerr << "blocking pool cannot grow: " << e.what() << '\n';
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable done;
        std::deque<std::function<void()>> tasks;
        std::size_t idle = 0;
        std::size_t live = 0;
        std::set<std::thread::id> ids;
        bool stop = false;
    };
    static constexpr auto k_idle_exit = std::chrono::seconds(30);
    static constexpr auto k_stop_wait = std::chrono::seconds(5);

    static void worker(std::shared_ptr<State> s) {
        std::unique_lock lock(s->mutex);
        s->ids.insert(std::this_thread::get_id());
        for (;;) {
            ++s->idle;
            const bool woke =
                s->work.wait_for(lock, k_idle_exit, [&] { return !s->tasks.empty() || s->stop; });
            --s->idle;
            if (!woke || s->stop) break;
            auto task = std::move(s->tasks.front());
            s->tasks.pop_front();
            lock.unlock();
            run_guarded(task);
            task = nullptr;
            lock.lock();
        }
        s->ids.erase(std::this_thread::get_id());
        --s->live;
        s->done.notify_all();
    }

    std::shared_ptr<State> m_state;
};

class AsioRuntime final : public OwnedRuntime {
public:
    AsioRuntime() : m_io(std::make_shared<Io>()) {
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i)
            m_threads.emplace_back([io = m_io] {
                // run() returns only once stopped; a throwing handler is reported and skipped.
                for (;;) {
                    try {
                        io->context.run();
                        return;
                    } catch (const std::exception& e) {
                        std::cerr << "runtime task failed: " << e.what() << '\n';
                    } catch (...) {
                        std::cerr << "runtime task failed\n";
                    }
                }
            });
    }

    ~AsioRuntime() override { stop(); }

    // Workers first, so no timer hands the pool new work, then the pool. Safe to repeat.
    void stop() override {
        m_io->guard.reset();
        m_io->context.stop();
        for (auto& t : m_threads) {
            if (!t.joinable()) continue;
            // Only reached when a worker let go of the core last; it cannot join itself.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
        m_pool.stop();
    }

    void spawn(std::function<void()> task) override {
        boost::asio::post(m_io->context, [task = std::move(task)] { run_guarded(task); });
    }

    void spawn_blocking(std::function<void()> task) override { m_pool.spawn(std::move(task)); }

    void after(std::chrono::milliseconds delay, std::function<void()> task) override {
        auto timer = std::make_shared<boost::asio::steady_timer>(m_io->context, delay);
        timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
            if (!ec) run_guarded(task);
        });
    }

private:
    struct Io {
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
            context.get_executor()};
    };

    std::shared_ptr<Io> m_io;
    std::vector<std::thread> m_threads;
    BlockingPool m_pool;
};

} // namespace

std::unique_ptr<OwnedRuntime> make_runtime() { return std::make_unique<AsioRuntime>(); }

} // namespace detail
} // namespace framework
