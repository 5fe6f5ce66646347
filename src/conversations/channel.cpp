/*
 * Answers from the chat-app table: it finds a channel by id, describes the rows as JSON, and
 * passes the enhanced-mode clean-up to each channel in turn. The pointer lookup returns is the
 * table's own, so the caller must not delete it.
 */
#include "conversations/channel.hpp"

#include <algorithm>

#include "conversations/chat_apps.hpp"

namespace morvik_lib::channel {

bool ChannelSpec::offers(Scope scope) const {
    return std::ranges::find(scopes, scope) != scopes.end();
}

std::expected<ConversationRead, ChannelError>
Channel::read_full(std::uint64_t, const CurrentGeneration&, const ThreadProgress&) const {
    // The default for channels that do not override it; the arguments play no part.
    return std::unexpected(ChannelError::other(std::string(k_no_whole_thread)));
}

std::expected<const Channel*, ChannelError> lookup(std::string_view id) {
    if (const auto* app = chat_apps::find(id)) return app->channel;
    return std::unexpected(ChannelError::unknown_channel(std::string(id)));
}

void clear_enhanced_ui() {
    for (const auto& app : chat_apps::all())
        app.channel->clear_enhanced_ui();
}

framework::Json list_channels() {
    auto list = framework::Json::array();
    for (const auto& app : chat_apps::all())
        list.push_back(to_json(app.to_dto()));
    return list;
}

} // namespace morvik_lib::channel
