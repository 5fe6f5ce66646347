/*
 * Checks in a forked child that forget() does not return while the stop callback is still running.
 * A raised SIGTERM starts the callback, which blocks until the test releases it; meanwhile another
 * thread calls forget() and then reads the flag the callback sets last. The child answers with a
 * string, empty when the case holds.
 */
#include "shell/stop_signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include "forked_child.hpp"

namespace {

// The handlers stay for the life of the process: each case runs in a child of its own.
TEST(StopSignals, ForgetWaitsForTheQuitUnderWay) {
    EXPECT_EQ(forked_child::run([]() -> std::string {
                  if (auto ok = morvik_lib::stop_signals::install(); !ok) return ok.error();
                  std::promise<void> entered;
                  std::promise<void> release;
                  auto released = release.get_future().share();
                  std::atomic<int> calls{0};
                  std::atomic<bool> returned{false};
                  // Declared after the promises and flags its callback refers to, so it is
                  // destroyed before them.
                  morvik_lib::stop_signals::Watcher watcher([&] {
                      // Guarded by the count because setting a promise twice throws.
                      if (calls.fetch_add(1) == 0) entered.set_value();
                      released.wait();
                      returned = true;
                  });
                  if (auto ok = watcher.open(); !ok) return ok.error();
                  // Raised only after install and open, since SIGTERM's default action would end
                  // the child.
                  std::raise(SIGTERM);
                  if (entered.get_future().wait_for(std::chrono::seconds(30)) !=
                      std::future_status::ready)
                      return "the signal never reached on_stop";
                  std::promise<void> forgetting;
                  auto forgot = std::async(std::launch::async, [&] {
                      forgetting.set_value();
                      watcher.forget();
                      return returned.load();
                  });
                  // Let go once forget is called: one that did not wait would be back first.
                  forgetting.get_future().wait();
                  release.set_value();
                  if (!forgot.get()) return "forget returned while on_stop still ran";
                  if (calls != 1) return "on_stop ran " + std::to_string(calls.load()) + " times";
                  return "";
              }),
              "");
}

} // namespace
