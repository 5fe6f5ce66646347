#include "conversations/whatsapp/whatsapp_status.hpp"

#include "base/system_panes.hpp"
#include "conversations/ax.hpp"
#include "conversations/whatsapp/whatsapp_app.hpp"
#include "conversations/whatsapp/whatsapp_reader.hpp"
#include "platform/ax.hpp"

namespace morvik_lib::whatsapp_status {
namespace {

using channel::ConversationStatus;
using channel::Surface;

Surface surface_of(const model::Node& snapshot) {
    if (!whatsapp_reader::has_message_box(snapshot))
        return Surface::unsupported(std::string(k_no_conversation));
    if (auto kind = whatsapp_reader::kind_of(whatsapp_reader::call_buttons(snapshot))) {
        return Surface::of_conversation(*kind);
    }
    return Surface::unknown();
}

} // namespace

ConversationStatus whatsapp_status() {
    ConversationStatus status;
    status.settings_url = system_panes::k_accessibility_link;
    if (!platform::ax::is_process_trusted()) {
        status.trusted = false;
        status.running = false;
        status.note = std::string(ax::k_permission_note);
        return status;
    }
    const auto [pid, application] = ax::open_app(whatsapp_reader::whatsapp_pid);
    if (!pid) {
        status.running = false;
        status.note = std::string(whatsapp_reader::k_not_running);
        return status;
    }
    status.pid = *pid;
    if (application) {
        const ax::Element root = ax::window_or_app(*application);
        std::size_t budget = channels::whatsapp::k_snapshot_budget;
        status.surface = surface_of(ax::snapshot_subtree_inner(
            root, channels::whatsapp::k_snapshot_depth, budget, ax::Frames::without));
    }
    status.note = status.surface.kind == Surface::Kind::Unsupported
                      ? std::string(whatsapp_reader::k_unsupported_screen)
                      : std::string(k_detected);
    return status;
}

std::optional<std::string> focused_title() {
    return ax::focused_window_title(whatsapp_reader::whatsapp_pid);
}

} // namespace morvik_lib::whatsapp_status
