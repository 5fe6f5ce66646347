/*
 * Serves the page's two model commands, the health check and the text action. Each handler does
 * little on the calling thread and hands the blocking work to a job, which later answers through
 * the responder. For an action, the arguments are read and checked, the conversation is narrowed
 * to the messages the action needs, a prompt is built from them, and the reply is streamed back
 * piece by piece before being returned whole. A generation number ties the run to the page's
 * latest request: when the current one differs, the run stops.
 */
#include "llm/ai_cmds.hpp"

#include "base/blocking_job.hpp"
#include "base/config.hpp"
#include "base/generation_counter.hpp"
#include "base/text_utf8.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/conversation.hpp"
#include "llm/ai.hpp"
#include "llm/prompts.hpp"

namespace morvik_lib::ai_cmds {

namespace {

using framework::Error;
using framework::ErrorKind;
using framework::Result;

// An argument that does not read is the caller's fault.
template <typename T>
Result<T> arg(std::expected<T, std::string> read) {
    return framework::with_kind(ErrorKind::bad_argument, std::move(read));
}

} // namespace

// Stops at the first argument that does not read. The trusted_uid field is not taken from the
// page; ai_action fills it in from its own parameter.
Result<ActionArgs> read_args(const framework::Invoke& invoke) {
    ActionArgs args;
    args.generation = TRY(arg(invoke.u64_arg("generation")));
    // Pairs each argument name with a pointer to its field, so a new required string needs only a
    // new row.
    for (auto [key, field] : {std::pair{"endpoint", &args.endpoint},
                              {"model", &args.model},
                              {"action", &args.action}}) {
        *field = TRY(arg(invoke.string_arg(key)));
    }
    const auto messages_json = TRY(arg(invoke.array_arg("messages")));
    auto messages = model::read_messages(messages_json);
    if (!messages)
        return std::unexpected(
            Error(ErrorKind::bad_argument,
                  invoke.arg_error("messages", "an array of messages (" + messages.error() + ")")));
    args.messages = std::move(*messages);
    args.scope = TRY(arg(invoke.string_arg("scope")));
    // These may be absent and then stay empty; run() supplies the defaults, such as "auto" for the
    // language.
    for (auto [key, field] : {std::pair{"input", &args.input},
                              {"draft", &args.draft},
                              {"analysis", &args.analysis},
                              {"language", &args.language},
                              {"currentUser", &args.current_user}}) {
        *field = TRY(arg(invoke.optional_string_arg(key)));
    }
    return args;
}

Result<ai::StreamReply> run(const ActionArgs& args, const CurrentGeneration& current_generation,
                            const SendPiece& send) {
    // A name the table does not hold gets the general task, asked at the server's temperature.
    const prompts::Action* action = prompts::find_action(args.action);
    // A bad scope is reported before any prompt is built or request sent.
    const auto scope = channel::Scope::parse(args.scope);
    if (!scope) return std::unexpected(Error(ErrorKind::bad_argument, scope.error().display()));
    // Only the test trims: a name with blanks around it is passed on as it is.
    std::optional<std::string> current_user;
    if (args.current_user && !text_utf8::trim(*args.current_user).empty())
        current_user = args.current_user;

    const conversation::AnalyzableConversation analyzable{args.messages, current_user, std::nullopt,
                                                          *scope};
    // The transcript and the roster are both made from this selection, so the prompt lists no one
    // from messages the action left out.
    const std::vector<model::Message> selected = analyzable.select(args.action);
    const std::string transcript =
        conversation::transcript(selected, {.time = true, .reactions = true, .one_line = false});
    const std::vector<ai::ChatMessage> prompt =
        prompts::build(args.action, transcript, args.input.value_or(""), args.draft.value_or(""),
                       args.analysis.value_or(""), args.language.value_or("auto"),
                       current_user.value_or(""), conversation::roster(selected));
    // A deterministic action sends "temperature":0.0; otherwise the field is left out of the
    // request. The null test must come first, as an unknown action has no table row.
    const std::optional<float> temperature =
        action != nullptr && action->deterministic ? std::optional<float>(0.0f) : std::nullopt;

    const auto on_piece = [&](const std::string& piece) {
        try {
            send(framework::Json(piece));
        } catch (...) {
            // The page may be gone; the run still keeps the piece in its text.
        }
    };
    // Compares for inequality, so a change in either direction stops the run: one started with 7
    // ends once the counter reads 8. The text so far is then returned as a success.
    const auto cancelled = [&] { return current_generation() != args.generation; };
    // Each piece is a message to the page: what one read brought goes as one.
    return ai::chat_stream_reply({args.endpoint, args.trusted_uid}, args.model, prompt, temperature,
                                 on_piece, cancelled, ai::Handing::per_read);
}

Result<framework::Json> ai_action(const framework::Invoke& invoke,
                                  const CurrentGeneration& current_generation,
                                  std::optional<std::uint32_t> trusted_uid) {
    ActionArgs args = TRY(read_args(invoke));
    args.trusted_uid = trusted_uid;
    // Taken before the run, so a missing or malformed channel fails the command without contacting
    // the server.
    const framework::Channel channel = TRY(arg(invoke.channel("onChunk")));
    ai::StreamReply reply =
        TRY(run(args, current_generation,
                [channel](const framework::Json& piece) { channel.send(piece); }));
    // The result has two shapes the page must handle: a plain string for a finished or stopped
    // reply, and an object with "text" and "finishReason" for one cut at the token limit.
    if (!reply.cut_by_limit) return framework::Json(std::move(reply.text));
    return framework::Json{{"text", std::move(reply.text)}, {"finishReason", "length"}};
}

std::vector<dispatch::Command> commands() {
    using framework::AppHandle;
    using framework::Invoke;
    using framework::Responder;
    using Reply = framework::CommandResult;
    return {
        dispatch::async("ai_health",
                        [](const AppHandle& app, const Invoke& invoke, Responder respond) {
                            // Read before the job is spawned, so a bad argument is answered at
                            // once. The string is then moved into the job, which may outlive this
                            // handler and its references.
                            auto endpoint = invoke.string_arg("endpoint");
                            if (!endpoint)
                                return respond(std::unexpected(
                                    Error(ErrorKind::bad_argument, endpoint.error())));
                            blocking_job::spawn_job(
                                app.runtime(), invoke.command(),
                                [endpoint = std::move(*endpoint), app]() -> Reply {
                                    // Settings are loaded inside the job, for each call, so file
                                    // work stays off the calling thread and a changed uid applies
                                    // to the next check.
                                    const auto trusted = config::load(app).trusted_server_uid;
                                    return ai::to_json(ai::check_health(
                                        {endpoint, trusted}, [&app] { return app.exiting(); }));
                                },
                                std::move(respond));
                        }),
        dispatch::async("ai_action",
                        [](const AppHandle& app, const Invoke& invoke, Responder respond) {
                            // Without the counter a run could not be told that it is outdated, so
                            // the command is refused before a job starts.
                            auto counter = app.state<GenerationCounter>();
                            if (!counter)
                                return respond(std::unexpected(
                                    Error(ErrorKind::unavailable, "generation counter not ready")));
                            blocking_job::spawn_job(
                                app.runtime(), invoke.command(),
                                [invoke, counter, app]() -> Reply {
                                    // An unreadable generation becomes 0 only to build the
                                    // callback; ai_action reads the same argument again through
                                    // read_args and reports the error before anything is sent.
                                    const auto generation = invoke.u64_arg("generation");
                                    return ai_action(
                                        invoke,
                                        run_generation(app, counter, generation.value_or(0)),
                                        config::load(app).trusted_server_uid);
                                },
                                std::move(respond));
                        }),
    };
}

} // namespace morvik_lib::ai_cmds
