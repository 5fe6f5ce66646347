/*
 * Connects the Slack reader, full-thread reader, insertion and identity lookup to the common
 * channel interface. The constant tables hold the channel's flags and its entry points, and
 * `Slack` passes them to `BackendChannel`. The functions between them adapt arguments: a scope
 * becomes its name, and thread progress becomes JSON.
 */
#include "conversations/slack/slack_channel.hpp"

#include "conversations/slack/slack_identity.hpp"
#include "conversations/slack/slack_insert.hpp"
#include "conversations/slack/slack_reader.hpp"
#include "conversations/slack/slack_thread_full.hpp"

namespace morvik_lib::channels::slack {
namespace {

// Flags not named are false.
constexpr channel::ChannelSpec k_spec{
    .scopes = k_thread_scopes,
    .platforms = k_every_platform,
    .default_scope = channel::Scope::Auto,
    .has_threads = true,
    .streams_full = true,
    .needs_ax_permission = true,
    .slow_refresh = true,
    .dm_title_marker = "(DM)",
};

// Holds a pointer to `k_spec`, so both need static lifetime, which namespace scope gives them.
constexpr Backend k_backend{
    .spec = &k_spec,
    .read = read_slack,
    .read_full = read_slack_thread,
    .insert = insert_slack,
    .self_name = slack_identity::slack_self_name,
    .focused_title = slack_reader::focused_window_title,
    .clear_enhanced_ui = slack_reader::clear_enhanced_ui,
};

} // namespace

std::expected<channel::ConversationRead, std::string> read_slack(channel::Scope scope) {
    return slack_reader::read_slack(scope.name());
}

std::expected<channel::ConversationRead, std::string>
read_slack_thread(std::uint64_t generation, const channel::CurrentGeneration& current,
                  const channel::ThreadProgress& progress) {
    // The lambda holds `progress` by reference, so it must not be kept beyond this call.
    return slack_thread_full::read_thread_full(generation, current,
                                               [&progress](const slack_thread_full::Progress& p) {
                                                   // The callback may be empty; the test skips both the
                                                   // call and the JSON conversion.
                                                   if (progress)
                                                       progress(slack_thread_full::to_json(p));
                                               });
}

std::expected<model::InsertResult, std::string> insert_slack(std::string_view text, bool, bool,
                                                             channel::Scope scope) {
    return slack_insert::insert_text(text, scope.name());
}

Slack::Slack() : BackendChannel(k_backend) {}

} // namespace morvik_lib::channels::slack
