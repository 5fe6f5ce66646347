#include "channels/whatsapp.hpp"

namespace morvik_lib::channels::whatsapp {
namespace {

// Flags not named are false.
constexpr channel::ChannelSpec k_spec{
    .id = "whatsapp",
    .display_name = "WhatsApp",
    .scopes = k_conversation_scopes,
    .platforms = k_every_platform,
    .default_scope = channel::Scope::Entire,
    .has_dm_group = true,
    .needs_status = true,
    .keeps_popup_open = true,
    .needs_ax_permission = true,
};

// Under the process name "WhatsApp", else "WhatsApp.Root".
std::optional<ax::Point> detect_frontmost() {
    if (auto center = frontmost_center("WhatsApp")) return center;
    return frontmost_center("WhatsApp.Root");
}

// The reader, status, insertion and identity arrive with their own modules.
std::expected<channel::ConversationRead, std::string> read(channel::Scope) {
    return std::unexpected(channel::not_available("WhatsApp", "reading").display());
}

std::expected<model::InsertResult, std::string> insert(std::string_view, bool, bool, channel::Scope) {
    return std::unexpected(channel::not_available("WhatsApp", "insertion").display());
}

constexpr Backend k_backend{
    .spec = &k_spec,
    .detect_frontmost = detect_frontmost,
    .read = read,
    .insert = insert,
    .self_name = [] { return std::optional<std::string>(); },
    .status = [] { return channel::status_not_available("WhatsApp"); },
};

} // namespace

WhatsApp::WhatsApp() : BackendChannel(k_backend) {}

} // namespace morvik_lib::channels::whatsapp
