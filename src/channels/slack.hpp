#pragma once
// The Slack channel: the Slack desktop app read and written through its accessibility tree.
#include "channel.hpp"

namespace morvik_lib::channels::slack {

class Slack final : public channel::Channel {
public:
    const channel::ChannelSpec& spec() const override;
    std::optional<ax::Point> detect_frontmost() const override;
    std::expected<channel::ConversationRead, channel::ChannelError> read(channel::Scope scope) const override;
    std::expected<model::InsertResult, channel::ChannelError> insert(std::string_view text, bool group,
                                                                     bool simulator,
                                                                     channel::Scope scope) const override;
    std::optional<std::string> focused_title() const override;
    std::optional<std::string> self_name() const override;
};

// The Slack back-end as both the Slack and the Simulator channel use it.
std::expected<channel::ConversationRead, channel::ChannelError> read_slack(channel::Scope scope);
std::expected<model::InsertResult, channel::ChannelError> insert_slack(std::string_view text, channel::Scope scope);
std::optional<std::string> slack_self_name();

} // namespace morvik_lib::channels::slack
