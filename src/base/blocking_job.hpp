#pragma once
// The blocking pool's job runner for the commands whose work blocks its thread: the chat-app
// commands and the reply actions.
#include <expected>
#include <functional>
#include <string>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace morvik_lib::blocking_job {

// Runs the job on the blocking pool and answers with its result. A job that throws, or that the
// pool drops without running it, answers "{command} join error: {reason}". The job's error
// keeps its kind.
using Job = std::function<framework::CommandResult()>;
void spawn_job(framework::Runtime& runtime, const std::string& command, Job job,
               framework::Responder respond);

} // namespace morvik_lib::blocking_job
