/*
 * Maps the channel interface onto four WhatsApp modules: reader, insertion, status and identity.
 * Reading and insertion translate the module's error into a ChannelError, while status, title and
 * own name pass through unchanged. Detection is the one method with logic of its own, as it tries
 * two process names.
 */
#include "channels/whatsapp.hpp"

#include "whatsapp_identity.hpp"
#include "whatsapp_insert.hpp"
#include "whatsapp_reader.hpp"
#include "whatsapp_status.hpp"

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
    // The second name is tried whenever the first yields no point, so also when a process called
    // "WhatsApp" runs but is not in front or has no readable window frame.
    if (auto center = frontmost_center("WhatsApp")) return center;
    return frontmost_center("WhatsApp.Root");
}

// A back-end message becomes the channel's error word for word.
std::expected<channel::ConversationRead, channel::ChannelError> WhatsApp::read(channel::Scope scope) const {
    // The reader takes the Scope itself, not its name as the Slack reader does.
    auto read = whatsapp_reader::read_whatsapp(scope);
    if (!read) return std::unexpected(channel::ChannelError::other(std::move(read.error())));
    return std::move(*read);
}

// Neither the group flag nor the scope changes what the insertion does.
std::expected<model::InsertResult, channel::ChannelError> WhatsApp::insert(std::string_view text, bool, bool,
                                                                           channel::Scope) const {
    // Only the text is passed on; the simulator flag is dropped here too.
    auto inserted = whatsapp_insert::insert_whatsapp(text);
    if (!inserted) return std::unexpected(channel::ChannelError::other(std::move(inserted.error())));
    return std::move(*inserted);
}

channel::ConversationStatus WhatsApp::status() const { return whatsapp_status::whatsapp_status(); }

std::optional<std::string> WhatsApp::focused_title() const { return whatsapp_status::focused_title(); }

std::optional<std::string> WhatsApp::self_name() const { return whatsapp_identity::self_name(); }

} // namespace morvik_lib::channels::whatsapp
