#include "conversations/sim_channel.hpp"

#include "conversations/slack/slack_channel.hpp"
#include "conversations/slack/slack_identity.hpp"

namespace morvik_lib::channels::sim {
namespace {

// Flags not named are false.
constexpr channel::ChannelSpec k_spec{
    .scopes = k_thread_scopes,
    .platforms = k_macos_only,
    .default_scope = channel::Scope::Auto,
    .has_threads = true,
    .streams_full = true,
    .keeps_popup_open = true,
    .slow_refresh = true,
};

// The simulator flag does not change what the Slack insertion does.
constexpr Backend k_backend{
    .spec = &k_spec,
    .read = slack::read_slack,
    .read_full = slack::read_slack_thread,
    .insert = slack::insert_slack,
    .self_name = slack_identity::slack_self_name,
};

} // namespace

Sim::Sim() : BackendChannel(k_backend) {}

} // namespace morvik_lib::channels::sim
