#pragma once
// The Simulator channel: reads and writes the Slack app exactly as the Slack channel does, but
// is never detected as frontmost, has no focused title and keeps the popup open.
#include "channel.hpp"

namespace morvik_lib::channels::sim {

class Sim final : public channel::Channel {
public:
    const channel::ChannelSpec& spec() const override;
    std::optional<ax::Point> detect_frontmost() const override;
    std::expected<channel::ConversationRead, channel::ChannelError> read(channel::Scope scope) const override;
    std::expected<model::InsertResult, channel::ChannelError> insert(std::string_view text, bool group,
                                                                     bool simulator,
                                                                     channel::Scope scope) const override;
    std::optional<std::string> self_name() const override;
};

} // namespace morvik_lib::channels::sim
