// The settable clock and the runtime: an Asio worker for timers and async work, a growing pool
// for blocking work.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <pthread.h>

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
    const auto at = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) +
                    milliseconds(m_offset_ms.load());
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

// The runtime's threads get 2 MiB stacks instead of the 8 MiB default: glibc keeps only 40 MiB
// of freed stacks for reuse, so with eight 8 MiB threads each start-up mapped and unmapped
// most of them. What runs here recurses only boundedly: JSON nests at most 512 levels, the
// accessibility walks stop at depth 80 and 200. The deepest case, a 512-level document
// copied, compared and dumped, peaks at ~80 KiB optimised and ~910 KiB in the sanitiser build,
// which the tests run; 2 MiB covers that twice over.
constexpr std::size_t k_thread_stack_bytes = std::size_t{2} << 20;

void* thread_entry(void* arg) noexcept {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

// A thread running `body` on a k_thread_stack_bytes stack, or the error number. The name
// tells the runtime's threads apart in /proc (bench/idle_cost.mjs counts their wake-ups).
std::expected<pthread_t, int> start_thread(std::function<void()> body, const char* name) {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
    int rc = pthread_attr_setstacksize(&attr, k_thread_stack_bytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    owned.release(); // the thread owns it now
    (void)pthread_setname_np(thread, name);
    return thread;
}

using Post = std::function<void(std::function<void()>)>;

// Blocking tasks may wait on one another, so a task never waits for a free thread: when no
// idle thread is there, a new one is started. Idle threads leave after a while. The new thread
// is started by a task handed to `post` (the runtime's workers), so the caller, often the
// main thread during start-up, does not pay for creating it.
class BlockingPool {
public:
    explicit BlockingPool(Post post)
        : m_state(std::make_shared<State>()), m_post(std::move(post)) {}

    ~BlockingPool() { stop(); }

    // Drops the queued tasks and waits for the running ones, but no longer than the bound: a
    // task stuck past it is reported and left behind. Only the first call waits.
    void stop() {
        std::deque<std::function<void()>> dropped;
        std::unique_lock lock(m_state->mutex);
        if (m_state->stop) return;
        m_state->stop = true;
        dropped.swap(m_state->tasks);
        m_state->work.notify_all();
        const std::size_t self = m_state->ids.contains(std::this_thread::get_id()) ? 1 : 0;
        if (!m_state->done.wait_for(lock, k_stop_wait, [&] { return m_state->live <= self; })) {
            std::cerr << "runtime stopped with " << (m_state->live - self)
                      << " blocking task(s) still running\n";
        }
    }

    void spawn(std::function<void()> task) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stop) return;
        m_state->tasks.push_back(std::move(task));
        if (m_state->tasks.size() <= m_state->idle + m_state->starting) {
            m_state->work.notify_one();
            return;
        }
        ++m_state->starting;
        m_post([s = m_state] { grow(s); });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable done;
        std::deque<std::function<void()>> tasks;
        std::size_t idle = 0;
        std::size_t starting = 0; // threads asked for and not yet started
        std::size_t live = 0;
        std::set<std::thread::id> ids;
        bool stop = false;
    };
    static constexpr auto k_idle_exit = std::chrono::seconds(30);
    static constexpr auto k_stop_wait = std::chrono::seconds(5);

    static void grow(const std::shared_ptr<State>& s) {
        std::lock_guard lock(s->mutex);
        --s->starting;
        if (s->stop) return;
        if (auto thread = start_thread([s] { worker(s); }, "morvik-pool")) {
            pthread_detach(*thread);
            ++s->live;
        } else {
            // Out of threads: the task waits for the next free one.
            std::cerr << "blocking pool cannot grow: " << std::strerror(thread.error()) << '\n';
        }
    }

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
    Post m_post;
};

class AsioRuntime final : public OwnedRuntime {
public:
    AsioRuntime()
        : m_io(std::make_shared<Io>()), m_workers(std::make_shared<Workers>()),
          m_pool([io = m_io](std::function<void()> task) {
              boost::asio::post(io->context, std::move(task));
          }) {
        // One worker: it only runs timers and short tasks that hand real work to the pool.
        // Several would take turns on each timer, every one of them waking for it.
        auto first = start_thread(
            [io = m_io, workers = m_workers] {
                workers->start(io, k_workers - 1);
                run_worker(*io);
            },
            "morvik-timers");
        if (!first)
            throw std::system_error(first.error(), std::generic_category(), "runtime worker");
        std::lock_guard lock(m_workers->mutex);
        m_workers->threads.push_back(*first);
    }

    ~AsioRuntime() override { stop(); }

    // Workers first, so no timer hands the pool new work, then the pool. Safe to repeat.
    void stop() override {
        m_io->guard.reset();
        m_io->context.stop();
        std::vector<pthread_t> threads;
        {
            std::unique_lock lock(m_workers->mutex);
            // Starting a thread takes microseconds; the bound only keeps a wedged system from
            // hanging the stop.
            if (!m_workers->ready.wait_for(lock, k_start_wait, [&] { return m_workers->started; }))
                std::cerr << "runtime stopped before its workers had started\n";
            threads.swap(m_workers->threads);
        }
        for (const pthread_t t : threads) {
            // Only reached when a worker let go of the core last; it cannot join itself.
            if (pthread_equal(t, pthread_self()))
                pthread_detach(t);
            else
                pthread_join(t, nullptr);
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

    // The worker threads, recorded as they start; `started` once the first worker has started
    // the rest (or failed to).
    struct Workers {
        std::mutex mutex;
        std::condition_variable ready;
        std::vector<pthread_t> threads;
        bool started = false;

        void start(const std::shared_ptr<Io>& io, unsigned count) {
            std::vector<pthread_t> more;
            for (unsigned i = 0; i < count; ++i) {
                auto thread = start_thread([io] { run_worker(*io); }, "morvik-timers");
                if (!thread) {
                    // Fewer workers, not none: the first one runs.
                    std::cerr << "runtime worker could not start: " << std::strerror(thread.error())
                              << '\n';
                    break;
                }
                more.push_back(*thread);
            }
            std::lock_guard lock(mutex);
            threads.insert(threads.end(), more.begin(), more.end());
            started = true;
            ready.notify_all();
        }
    };

    // run() returns only once stopped; a throwing handler is reported and skipped.
    static void run_worker(Io& io) {
        for (;;) {
            try {
                io.context.run();
                return;
            } catch (const std::exception& e) {
                std::cerr << "runtime task failed: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "runtime task failed\n";
            }
        }
    }

    static constexpr auto k_start_wait = std::chrono::seconds(5);
    static constexpr unsigned k_workers = 1;

    std::shared_ptr<Io> m_io;
    std::shared_ptr<Workers> m_workers;
    BlockingPool m_pool;
};

} // namespace

std::unique_ptr<OwnedRuntime> make_runtime() { return std::make_unique<AsioRuntime>(); }

} // namespace detail
} // namespace framework
