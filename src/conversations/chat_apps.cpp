/*
 * Holds one static channel object per app and a constant table that points at them, and answers
 * lookups from that table. The lookups return pointers into it, so a caller must not free a row,
 * and null means no match. A row also tests whether its app is in front, and flattens its
 * channel's spec into the record sent to the interface.
 */
#include "conversations/chat_apps.hpp"

#include <algorithm>
#include <array>

#include "conversations/sim_channel.hpp"
#include "conversations/slack/slack_app.hpp"
#include "conversations/slack/slack_channel.hpp"
#include "conversations/whatsapp/whatsapp_app.hpp"
#include "conversations/whatsapp/whatsapp_channel.hpp"
#include "conversations/zalo/zalo_app.hpp"
#include "conversations/zalo/zalo_channel.hpp"

namespace morvik_lib::chat_apps {
namespace {

// The rows below keep only the addresses of these objects, so they need static storage and must
// not become locals or temporaries.
const channels::slack::Slack k_slack;
const channels::zalo::Zalo k_zalo;
const channels::whatsapp::WhatsApp k_whatsapp;
const channels::sim::Sim k_sim;

// The Simulator reads the Slack app but is never in front and no reminder source.
const std::array k_apps{
    ChatApp{"slack", "Slack", channels::slack::k_processes, &k_slack, true},
    ChatApp{"zalo", "Zalo", channels::zalo::k_processes, &k_zalo, true},
    ChatApp{"whatsapp", "WhatsApp", channels::whatsapp::k_processes, &k_whatsapp, true},
    ChatApp{"sim", "Simulator", {}, &k_sim, false},
};

} // namespace

std::optional<ax::Point> ChatApp::frontmost() const {
    // The first process name that yields a centre ends the loop, so later names are not asked. The
    // Simulator's empty list skips the loop and gives nullopt.
    for (const auto process : processes) {
        if (auto center = frontmost_center(process)) return center;
    }
    return std::nullopt;
}

channel::ChannelSpecDto ChatApp::to_dto() const {
    const channel::ChannelSpec& spec = channel->spec();
    channel::ChannelSpecDto dto;
    dto.id = std::string(id);
    dto.display_name = std::string(name);
    for (const auto& scope : spec.scopes)
        dto.scopes.emplace_back(scope.name());
    dto.has_threads = spec.has_threads;
    dto.has_dm_group = spec.has_dm_group;
    dto.streams_full = spec.streams_full;
    dto.needs_status = spec.needs_status;
    dto.reads_reactions = spec.reads_reactions;
    dto.default_scope = std::string(spec.default_scope.name());
    dto.keeps_popup_open = spec.keeps_popup_open;
    dto.needs_ax_permission = spec.needs_ax_permission;
    dto.platforms.assign(spec.platforms.begin(), spec.platforms.end());
    return dto;
}

std::span<const ChatApp> all() { return k_apps; }

const ChatApp* find(std::string_view id) {
    const auto* found = std::ranges::find(k_apps, id, &ChatApp::id);
    return found == k_apps.end() ? nullptr : &*found;
}

const ChatApp* find_source(std::string_view id) {
    const ChatApp* app = find(id);
    // For "sim" the row is found, but its flag is false, so the result is null just as for an
    // unknown id.
    return app && app->reminder_source ? app : nullptr;
}

} // namespace morvik_lib::chat_apps
