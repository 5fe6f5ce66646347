#include "channels/whatsapp.hpp"

namespace morvik_lib::channels::whatsapp {
namespace {

using channel::Platform;
using channel::Scope;

constexpr std::array k_scopes{Scope(Scope::Auto), Scope(Scope::Selected), Scope(Scope::Entire)};
constexpr std::array k_platforms{Platform::Macos, Platform::Windows};

// Flags not named are false.
const channel::ChannelSpec k_spec{
    .id = "whatsapp",
    .display_name = "WhatsApp",
    .scopes = k_scopes,
    .platforms = k_platforms,
    .default_scope = Scope::Entire,
    .has_dm_group = true,
    .needs_status = true,
    .keeps_popup_open = true,
    .needs_ax_permission = true,
};

} // namespace

const channel::ChannelSpec& WhatsApp::spec() const { return k_spec; }

std::optional<ax::Point> WhatsApp::detect_frontmost() const {
    if (auto center = frontmost_center("WhatsApp")) return center;
    return frontmost_center("WhatsApp.Root");
}

// The reader, status, insertion and identity arrive with their own modules.
std::expected<channel::ConversationRead, channel::ChannelError> WhatsApp::read(channel::Scope) const {
    return std::unexpected(channel::not_available("WhatsApp", "reading"));
}

std::expected<model::InsertResult, channel::ChannelError> WhatsApp::insert(std::string_view, bool, bool,
                                                                           channel::Scope) const {
    return std::unexpected(channel::not_available("WhatsApp", "insertion"));
}

channel::ConversationStatus WhatsApp::status() const { return channel::status_not_available("WhatsApp"); }

std::optional<std::string> WhatsApp::self_name() const { return std::nullopt; }

} // namespace morvik_lib::channels::whatsapp
