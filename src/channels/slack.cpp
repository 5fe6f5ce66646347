#include "channels/slack.hpp"

namespace morvik_lib::channels::slack {
namespace {

using channel::Platform;
using channel::Scope;

constexpr std::array k_scopes{Scope(Scope::Auto), Scope(Scope::Channel), Scope(Scope::Thread)};
constexpr std::array k_platforms{Platform::Macos, Platform::Windows};

// Flags not named are false.
const channel::ChannelSpec k_spec{
    .id = "slack",
    .display_name = "Slack",
    .scopes = k_scopes,
    .platforms = k_platforms,
    .default_scope = Scope::Auto,
    .has_threads = true,
    .streams_full = true,
    .needs_ax_permission = true,
    .slow_refresh = true,
};

} // namespace

// The reader and the insertion arrive with their own modules; until then the operations say so.
std::expected<channel::ConversationRead, channel::ChannelError> read_slack(channel::Scope) {
    return std::unexpected(channel::not_available("Slack", "reading"));
}

std::expected<model::InsertResult, channel::ChannelError> insert_slack(std::string_view, channel::Scope) {
    return std::unexpected(channel::not_available("Slack", "insertion"));
}

// The own-name lookup cannot fail; until it lands the name is simply unknown.
std::optional<std::string> slack_self_name() { return std::nullopt; }

const channel::ChannelSpec& Slack::spec() const { return k_spec; }

std::optional<ax::Point> Slack::detect_frontmost() const { return frontmost_center("Slack"); }

std::expected<channel::ConversationRead, channel::ChannelError> Slack::read(channel::Scope scope) const {
    return read_slack(scope);
}

std::expected<model::InsertResult, channel::ChannelError> Slack::insert(std::string_view text, bool, bool,
                                                                        channel::Scope scope) const {
    return insert_slack(text, scope);
}

std::optional<std::string> Slack::self_name() const { return slack_self_name(); }

} // namespace morvik_lib::channels::slack
