/*
 * Hands a command's blocking work to the runtime's blocking pool and makes sure its responder
 * hears how it ended. spawn_job puts the command name and the responder into a PendingJob that the
 * queued closure owns. Running the closure answers with the job's result or its exception;
 * destroying it unrun answers from the destructor.
 */
#include "base/blocking_job.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace morvik_lib::blocking_job {
namespace {

using framework::Responder;

std::string join_error(const std::string& command, std::string_view reason) {
    return fmt::format("{} join error: {}", command, reason);
}

// The job's answer; a job that throws or is dropped unrun answers the command's join error.
class PendingJob {
public:
    PendingJob(std::string command, Responder respond)
        : m_command(std::move(command)), m_respond(std::move(respond)) {}
    PendingJob(const PendingJob&) = delete;
    PendingJob& operator=(const PendingJob&) = delete;
    ~PendingJob() {
        if (!m_ran)
            m_respond(
                std::unexpected(join_error(m_command, "the job was cancelled before it ran")));
    }

    void run(const Job& job) {
        // Set before the job starts, so the destructor adds no second answer when the job throws.
        m_ran = true;
        try {
            m_respond(job());
        } catch (const std::exception& e) {
            m_respond(std::unexpected(
                join_error(m_command, fmt::format("the job panicked: {}", e.what()))));
        } catch (...) {
            m_respond(std::unexpected(join_error(m_command, "the job panicked")));
        }
    }

private:
    std::string m_command;
    Responder m_respond;
    bool m_ran = false;
};

} // namespace

void spawn_job(framework::Runtime& runtime, const std::string& command, Job job,
               Responder respond) {
    // PendingJob cannot be copied, so copies of the closure share this one, and its destructor
    // runs after the last is gone.
    auto pending = std::make_shared<PendingJob>(command, std::move(respond));
    runtime.spawn_blocking([pending, job = std::move(job)] { pending->run(job); });
}

} // namespace morvik_lib::blocking_job
