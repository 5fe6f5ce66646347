#include "channels/zalo.hpp"

namespace morvik_lib::channels::zalo {
namespace {

// Flags not named are false; needs_ax_permission too, although the back-end works through
// accessibility.
constexpr channel::ChannelSpec k_spec{
    .id = "zalo",
    .display_name = "Zalo",
    .scopes = k_conversation_scopes,
    .platforms = k_every_platform,
    .default_scope = channel::Scope::Entire,
    .has_dm_group = true,
    .needs_status = true,
    .keeps_popup_open = true,
    .needs_ax_permission = false,
    .slow_refresh = true,
};

// The reader, status, insertion and own-name lookup arrive with their own modules.
std::expected<channel::ConversationRead, std::string> read(channel::Scope) {
    return std::unexpected(channel::not_available("Zalo", "reading").display());
}

std::expected<model::InsertResult, std::string> insert(std::string_view, bool, bool, channel::Scope) {
    return std::unexpected(channel::not_available("Zalo", "insertion").display());
}

constexpr Backend k_backend{
    .spec = &k_spec,
    .detect_frontmost = [] { return frontmost_center("Zalo"); },
    .read = read,
    .insert = insert,
    .self_name = [] { return std::optional<std::string>(); },
    .status = [] { return channel::status_not_available("Zalo"); },
};

} // namespace

Zalo::Zalo() : BackendChannel(k_backend) {}

} // namespace morvik_lib::channels::zalo
