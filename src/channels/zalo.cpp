#include "channels/zalo.hpp"

namespace morvik_lib::channels::zalo {
namespace {

using channel::Platform;
using channel::Scope;

constexpr std::array k_scopes{Scope(Scope::Auto), Scope(Scope::Selected), Scope(Scope::Entire)};
constexpr std::array k_platforms{Platform::Macos, Platform::Windows};

// Flags not named are false; needs_ax_permission too, although the back-end works through
// accessibility.
const channel::ChannelSpec k_spec{
    .id = "zalo",
    .display_name = "Zalo",
    .scopes = k_scopes,
    .platforms = k_platforms,
    .default_scope = Scope::Entire,
    .has_dm_group = true,
    .needs_status = true,
    .keeps_popup_open = true,
    .needs_ax_permission = false,
    .slow_refresh = true,
};

} // namespace

const channel::ChannelSpec& Zalo::spec() const { return k_spec; }

std::optional<ax::Point> Zalo::detect_frontmost() const { return frontmost_center("Zalo"); }

// The reader, status, insertion and own-name lookup arrive with their own modules.
std::expected<channel::ConversationRead, channel::ChannelError> Zalo::read(channel::Scope) const {
    return std::unexpected(channel::not_available("Zalo", "reading"));
}

std::expected<model::InsertResult, channel::ChannelError> Zalo::insert(std::string_view, bool, bool,
                                                                       channel::Scope) const {
    return std::unexpected(channel::not_available("Zalo", "insertion"));
}

channel::ConversationStatus Zalo::status() const { return channel::status_not_available("Zalo"); }

std::optional<std::string> Zalo::self_name() const { return std::nullopt; }

} // namespace morvik_lib::channels::zalo
