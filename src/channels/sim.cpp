/*
 * Forwards reads, insertions and the own-name lookup to the free functions of the slack namespace,
 * so a change to those changes this channel as well. Only the spec and the frontmost answer are
 * its own.
 */
#include "channels/sim.hpp"

#include "channels/slack.hpp"

namespace morvik_lib::channels::sim {
namespace {

using channel::Platform;
using channel::Scope;

constexpr std::array k_scopes{Scope(Scope::Auto), Scope(Scope::Channel), Scope(Scope::Thread)};
// Narrower than the Slack channel's own list, which also has Windows, although both run the same
// back-end.
constexpr std::array k_platforms{Platform::Macos};

// Flags not named are false.
const channel::ChannelSpec k_spec{
    .id = "sim",
    .display_name = "Simulator",
    .scopes = k_scopes,
    .platforms = k_platforms,
    .default_scope = Scope::Auto,
    .has_threads = true,
    .streams_full = true,
    .keeps_popup_open = true,
    .slow_refresh = true,
};

} // namespace

const channel::ChannelSpec& Sim::spec() const { return k_spec; }

std::optional<ax::Point> Sim::detect_frontmost() const { return std::nullopt; }

std::expected<channel::ConversationRead, channel::ChannelError> Sim::read(channel::Scope scope) const {
    // An error arrives already wrapped as a ChannelError by read_slack, so nothing is converted
    // here.
    return slack::read_slack(scope);
}

// The simulator flag does not change what the Slack insertion does.
std::expected<model::InsertResult, channel::ChannelError> Sim::insert(std::string_view text, bool, bool,
                                                                      channel::Scope scope) const {
    return slack::insert_slack(text, scope);
}

std::optional<std::string> Sim::self_name() const { return slack::slack_self_name(); }

} // namespace morvik_lib::channels::sim
