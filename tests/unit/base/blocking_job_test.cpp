// The blocking pool's job runner: each job answers once, a failed join with the command's text.
#include "base/blocking_job.hpp"

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using framework::CommandResult;
using framework::Json;

// Queues every task and runs none, so the test decides when a job runs or whether it is dropped.
// The delay given to after is ignored.
class HeldRuntime final : public framework::Runtime {
public:
    void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void spawn_blocking(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void after(std::chrono::milliseconds, std::function<void()> task) override {
        tasks.push_back(std::move(task));
    }
    std::deque<std::function<void()>> tasks;
};

TEST(BlockingJob, JoinFailuresAnswerTheCommandsJoinError) {
    HeldRuntime pool;
    std::vector<CommandResult> answers;
    // Makes a new responder for each job. They all append to one list, so its length counts the
    // answers and its order is theirs.
    auto responder = [&] {
        return framework::Responder([&](CommandResult r) { answers.push_back(std::move(r)); });
    };

    morvik_lib::blocking_job::spawn_job(
        pool, "channel_status", [] { return Json("ok"); }, responder());
    morvik_lib::blocking_job::spawn_job(
        pool, "read_conversation", []() -> CommandResult { throw std::runtime_error("boom"); },
        responder());
    morvik_lib::blocking_job::spawn_job(
        pool, "insert_text", [] { return Json("never"); }, responder());
    ASSERT_EQ(pool.tasks.size(), 3u);
    EXPECT_TRUE(answers.empty()) << "nothing answers before the job runs";
    // The second job throws, yet the exception must stay inside its task and become an answer.
    pool.tasks[0]();
    pool.tasks[1]();
    // Clearing also destroys the two tasks that have run. A count of three shows that the dropped
    // job answered and that neither finished one answered twice.
    pool.tasks.clear(); // the third is dropped unrun
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], CommandResult(Json("ok")));
    EXPECT_EQ(answers[1], CommandResult(std::unexpected(std::string(
                              "read_conversation join error: the job panicked: boom"))));
    EXPECT_EQ(answers[2], CommandResult(std::unexpected(std::string(
                              "insert_text join error: the job was cancelled before it ran"))));
}

} // namespace
