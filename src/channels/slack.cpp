/*
 * Adapts the Slack reader and identity modules to the channel interface. The free functions hold
 * the shared work: they pass the scope on by name and turn the reader's plain error into a
 * ChannelError. The class methods only delegate, to these functions or directly to a module.
 */
#include "channels/slack.hpp"

#include "slack_identity.hpp"
#include "slack_reader.hpp"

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

// A back-end message becomes the channel's error word for word.
std::expected<channel::ConversationRead, channel::ChannelError> read_slack(channel::Scope scope) {
    auto read = slack_reader::read_slack(scope.name());
    // The error is moved out before the local result dies; returning `read` itself would not do,
    // since its error type is not the channel's.
    if (!read) return std::unexpected(channel::ChannelError::other(std::move(read.error())));
    return std::move(*read);
}

std::expected<model::InsertResult, channel::ChannelError> insert_slack(std::string_view text, channel::Scope scope) {
    auto inserted = slack_reader::insert_text(text, scope.name());
    if (!inserted) return std::unexpected(channel::ChannelError::other(std::move(inserted.error())));
    return std::move(*inserted);
}

std::optional<std::string> slack_self_name() { return slack_identity::slack_self_name(); }

const channel::ChannelSpec& Slack::spec() const { return k_spec; }

// The name must equal the process name exactly, as the lookup uses pgrep -x; a running app that is
// not in front gives no point.
std::optional<ax::Point> Slack::detect_frontmost() const { return frontmost_center("Slack"); }

std::expected<channel::ConversationRead, channel::ChannelError> Slack::read(channel::Scope scope) const {
    return read_slack(scope);
}

// The two unnamed flags, group and simulator, are dropped: text and scope alone reach the
// back-end.
std::expected<model::InsertResult, channel::ChannelError> Slack::insert(std::string_view text, bool, bool,
                                                                        channel::Scope scope) const {
    return insert_slack(text, scope);
}

std::optional<std::string> Slack::focused_title() const { return slack_reader::focused_window_title(); }

std::optional<std::string> Slack::self_name() const { return slack_self_name(); }

} // namespace morvik_lib::channels::slack
