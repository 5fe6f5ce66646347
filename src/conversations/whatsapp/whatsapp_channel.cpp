/*
 * Ties the WhatsApp functions for reading, inserting, the user's own name and status into one
 * constant table, which the channel's constructor passes to its base class; the class adds no
 * behaviour of its own.
 */
#include "conversations/whatsapp/whatsapp_channel.hpp"

#include "conversations/whatsapp/whatsapp_identity.hpp"
#include "conversations/whatsapp/whatsapp_insert.hpp"
#include "conversations/whatsapp/whatsapp_reader.hpp"
#include "conversations/whatsapp/whatsapp_status.hpp"

namespace morvik_lib::channels::whatsapp {
namespace {

// Flags not named are false.
constexpr channel::ChannelSpec k_spec{
    .scopes = k_conversation_scopes,
    .platforms = k_every_platform,
    .default_scope = channel::Scope::Entire,
    .has_dm_group = true,
    .needs_status = true,
    .keeps_popup_open = true,
    .needs_ax_permission = true,
};

// Neither the group flag nor the scope changes what the insertion does.
std::expected<model::InsertResult, std::string> insert(std::string_view text, bool, bool,
                                                       channel::Scope) {
    return whatsapp_insert::insert_whatsapp(text);
}

// The table points at k_spec, and both have static storage, so the pointer and any reference to
// the table stay valid for as long as channels exist.
constexpr Backend k_backend{
    .spec = &k_spec,
    .read = whatsapp_reader::read_whatsapp,
    .insert = insert,
    .self_name = whatsapp_identity::self_name,
    .status = whatsapp_status::whatsapp_status,
    .focused_title = whatsapp_status::focused_title,
};

} // namespace

WhatsApp::WhatsApp() : BackendChannel(k_backend) {}

} // namespace morvik_lib::channels::whatsapp
