#include "conversations/channel.hpp"

#include <algorithm>

#include "conversations/sim_channel.hpp"
#include "conversations/slack/slack_channel.hpp"
#include "conversations/whatsapp/whatsapp_channel.hpp"
#include "conversations/zalo/zalo_channel.hpp"

namespace morvik_lib::channel {
namespace {

const channels::slack::Slack k_slack;
const channels::zalo::Zalo k_zalo;
const channels::whatsapp::WhatsApp k_whatsapp;
const channels::sim::Sim k_sim;

} // namespace

const std::array<const Channel*, 4> CHANNELS = {&k_slack, &k_zalo, &k_whatsapp, &k_sim};
const std::array<const Channel*, 3> SOURCE_CHANNELS = {&k_slack, &k_zalo, &k_whatsapp};

bool ChannelSpec::offers(Scope scope) const {
    return std::ranges::find(scopes, scope) != scopes.end();
}

ChannelSpecDto ChannelSpec::to_dto() const {
    ChannelSpecDto dto;
    dto.id = std::string(id);
    dto.display_name = std::string(display_name);
    for (const auto& scope : scopes)
        dto.scopes.emplace_back(scope.name());
    dto.has_threads = has_threads;
    dto.has_dm_group = has_dm_group;
    dto.streams_full = streams_full;
    dto.needs_status = needs_status;
    dto.reads_reactions = reads_reactions;
    dto.default_scope = std::string(default_scope.name());
    dto.keeps_popup_open = keeps_popup_open;
    dto.needs_ax_permission = needs_ax_permission;
    dto.platforms.assign(platforms.begin(), platforms.end());
    return dto;
}

std::expected<const Channel*, ChannelError> lookup(std::string_view id) {
    for (const auto* channel : CHANNELS) {
        if (channel->spec().id == id) return channel;
    }
    return std::unexpected(ChannelError::unknown_channel(std::string(id)));
}

void clear_enhanced_ui() {
    for (const auto* ch : SOURCE_CHANNELS)
        ch->clear_enhanced_ui();
}

framework::Json list_channels() {
    auto list = framework::Json::array();
    for (const auto* channel : CHANNELS)
        list.push_back(to_json(channel->spec().to_dto()));
    return list;
}

} // namespace morvik_lib::channel
