#pragma once
// The body of the "ai_action" command: one reply action on a read conversation, streamed to
// the page piece by piece and stopped once the generation counter moves on.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "conversations/model.hpp"
#include "framework/error.hpp"
#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "llm/ai.hpp"

namespace morvik_lib::ai_cmds {

struct ActionArgs {
    std::uint64_t generation = 0;
    std::string endpoint;
    std::string model;
    std::string action;
    std::vector<model::Message> messages;
    std::string scope;
    std::optional<std::string> input;
    std::optional<std::string> draft;
    std::optional<std::string> analysis;
    std::optional<std::string> language;
    std::optional<std::string> current_user;
    // Not an argument: the settings' "trustedServerUid", which the page does not decide.
    std::optional<std::uint32_t> trusted_uid;
};

// Reads the arguments in their documented order; the first bad one gives the framework's
// argument error. Missing and null optional arguments are both absent.
framework::Result<ActionArgs> read_args(const framework::Invoke& invoke);

using SendPiece = std::function<void(const framework::Json& piece)>;
// Reads the shared generation counter (lock-free; called at every check).
using CurrentGeneration = std::function<std::uint64_t()>;

// Runs the action. Each piece goes to `send` as a JSON string; the run stops with the text so
// far at the first check that finds the counter different from the run's generation.
// Blocks the calling thread until the answer ends. An action without a task of its own
// (`prompts::k_actions`) and a bad scope are refused as bad arguments before anything is sent.
framework::Result<ai::StreamReply>
run(const ActionArgs& args, const CurrentGeneration& current_generation, const SendPiece& send);

// The whole command: arguments, the "onChunk" channel, then `run` with the settings' trusted uid.
// Answers the reply's text, or {"text", "finishReason": "length"} for a reply the model's token
// limit cut: the page must not offer that one as finished.
framework::Result<framework::Json> ai_action(const framework::Invoke& invoke,
                                             const CurrentGeneration& current_generation,
                                             std::optional<std::uint32_t> trusted_uid);

// "ai_health" and "ai_action" for the dispatcher's table. The model calls block their thread
// for as long as the model talks, so both run on the blocking pool, never on an async worker.
std::vector<dispatch::Command> commands();

} // namespace morvik_lib::ai_cmds
