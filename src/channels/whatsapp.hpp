#pragma once
// The WhatsApp channel: the WhatsApp desktop app read and written through its accessibility tree.
#include "channel.hpp"

namespace morvik_lib::channels::whatsapp {

class WhatsApp final : public channel::Channel {
public:
    const channel::ChannelSpec& spec() const override;
    // Under the process name "WhatsApp", else "WhatsApp.Root".
    std::optional<ax::Point> detect_frontmost() const override;
    std::expected<channel::ConversationRead, channel::ChannelError> read(channel::Scope scope) const override;
    std::expected<model::InsertResult, channel::ChannelError> insert(std::string_view text, bool group,
                                                                     bool simulator,
                                                                     channel::Scope scope) const override;
    channel::ConversationStatus status() const override;
    std::optional<std::string> focused_title() const override;
    std::optional<std::string> self_name() const override;
};

} // namespace morvik_lib::channels::whatsapp
