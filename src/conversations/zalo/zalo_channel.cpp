#include "conversations/zalo/zalo_channel.hpp"

#include "conversations/zalo/zalo_identity.hpp"
#include "conversations/zalo/zalo_insert.hpp"
#include "conversations/zalo/zalo_reader.hpp"

namespace morvik_lib::channels::zalo {
namespace {

// Flags not named are false; needs_ax_permission too, although the back-end works through
// accessibility.
constexpr channel::ChannelSpec k_spec{
    .scopes = k_conversation_scopes,
    .platforms = k_every_platform,
    .default_scope = channel::Scope::Entire,
    .has_dm_group = true,
    .needs_status = true,
    .keeps_popup_open = true,
    .needs_ax_permission = false,
    .slow_refresh = true,
};

std::expected<channel::ConversationRead, std::string> read(channel::Scope scope) {
    return zalo_reader::read_zalo(scope.name());
}

// The scope is not looked at: a Zalo insertion goes to the one message box.
std::expected<model::InsertResult, std::string> insert(std::string_view text, bool group, bool,
                                                       channel::Scope) {
    return zalo_insert::insert_zalo(text, group ? zalo_parse::Conversation::group
                                                : zalo_parse::Conversation::direct);
}

constexpr Backend k_backend{
    .spec = &k_spec,
    .read = read,
    .insert = insert,
    .self_name = zalo_identity::zalo_self_name,
    .status = zalo_reader::zalo_status,
    .focused_title = zalo_reader::focused_window_title,
    .clear_enhanced_ui = zalo_reader::clear_enhanced_ui,
};

} // namespace

Zalo::Zalo() : BackendChannel(k_backend) {}

} // namespace morvik_lib::channels::zalo
