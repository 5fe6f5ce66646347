/*
 * Supplies the user's own WhatsApp name in two separate ways. self_name takes it from the
 * settings, through the application handle that set_app put into a shared slot, so set_app has to
 * come first. capture_self_name takes a snapshot of the app's window and passes it to
 * name_in_snapshot, which finds the profile pane, flattens it into reading order and tries two
 * lookups in turn. A captured name is only returned; storing it is left to the caller.
 */
#include "conversations/whatsapp/whatsapp_identity.hpp"

#include <algorithm>

#include "base/app_slot.hpp"
#include "base/config.hpp"
#include "base/text_utf8.hpp"
#include "conversations/ax.hpp"
#include "conversations/whatsapp/whatsapp_app.hpp"
#include "conversations/whatsapp/whatsapp_parse.hpp"
#include "conversations/whatsapp/whatsapp_reader.hpp"
#include "platform/ax.hpp"

namespace morvik_lib::whatsapp_identity {
namespace {

constexpr std::size_t k_max_name_chars = 80;

// Built on first use, so it is ready whichever of set_app and self_name is called first.
AppSlot& app_slot() {
    static AppSlot slot;
    return slot;
}

std::optional<framework::AppHandle> current_app() { return app_slot().get(); }

bool is_phone_text(const model::Node& node) {
    return node.role == "AXStaticText" &&
           whatsapp_parse::is_phone_shaped(whatsapp_parse::normalize_label(node.description));
}

// Characters, not bytes: the labels come from the platform as valid UTF-8.
std::size_t char_count(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "José" is 5 bytes but 4
    // characters.
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::optional<std::string> by_name_heading(const std::vector<const model::Node*>& nodes) {
    auto heading = std::ranges::find_if(nodes, [](const model::Node* n) {
        return n->role == "AXHeading" && whatsapp_parse::normalize_label(n->description) == "Name";
    });
    if (heading == nodes.end()) return std::nullopt;
    // Takes the first button after the heading. If accept refuses its label, no later button is
    // tried, and the caller moves on to the phone number.
    auto button = std::find_if(heading + 1, nodes.end(),
                               [](const model::Node* n) { return n->role == "AXButton"; });
    if (button == nodes.end()) return std::nullopt;
    return accept((*button)->description);
}

std::optional<std::string> by_phone_number(const std::vector<const model::Node*>& nodes) {
    auto phone = std::ranges::find_if(nodes.rbegin(), nodes.rend(),
                                      [](const model::Node* n) { return is_phone_text(*n); });
    if (phone == nodes.rend()) return std::nullopt;
    // The iterators run backwards, so phone + 1 is the node before the number. The last phone
    // number in the pane counts: for [button A, button B, number] the result comes from B.
    auto button = std::find_if(phone + 1, nodes.rend(),
                               [](const model::Node* n) { return n->role == "AXButton"; });
    if (button == nodes.rend()) return std::nullopt;
    return accept((*button)->description);
}

} // namespace

void set_app(const framework::AppHandle& app) { app_slot().offer(app); }

std::optional<std::string> self_name() {
    const auto app = current_app();
    if (!app) return std::nullopt;
    const auto name = config::load(*app).whatsapp_self_name;
    if (!name) return std::nullopt;
    const auto trimmed = text_utf8::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<std::string, CaptureNameError> capture_self_name() {
    if (!platform::ax::is_process_trusted()) return std::unexpected(CaptureNameError::Denied);
    const auto [pid, application] = ax::open_app(whatsapp_reader::whatsapp_pid);
    // An app that is not running and one whose element could not be made both end here with the
    // same error.
    if (!application) return std::unexpected(CaptureNameError::NotRunning);
    const ax::Element root = ax::window_or_app(*application);
    std::size_t budget = channels::whatsapp::k_snapshot_budget;
    const auto snapshot = ax::snapshot_subtree_inner(root, channels::whatsapp::k_snapshot_depth,
                                                     budget, ax::Frames::without);
    return name_in_snapshot(snapshot);
}

std::expected<std::string, CaptureNameError> name_in_snapshot(const model::Node& snapshot) {
    // A conversation on screen means the profile pane is not.
    if (whatsapp_parse::find_message_container(snapshot))
        return std::unexpected(CaptureNameError::NoProfile);
    const model::Node* pane = find_profile_pane(snapshot);
    if (!pane) return std::unexpected(CaptureNameError::NoProfile);
    // The list points into the snapshot, which must stay alive while it is used; the name returned
    // is a copy.
    const auto nodes = model::flatten_in_order(*pane);
    // The heading is the more direct sign and goes first; the phone number is asked only when that
    // yields no acceptable name.
    if (auto name = by_name_heading(nodes)) return *name;
    if (auto name = by_phone_number(nodes)) return *name;
    return std::unexpected(CaptureNameError::NoProfile);
}

const model::Node* find_profile_pane(const model::Node& node) {
    if (node.role == "AXGroup") {
        // Only direct children count as headings, while the phone number may sit at any depth. The
        // cheap count comes first and spares most groups the walk through their subtree.
        const auto headings = std::ranges::count_if(
            node.children, [](const model::Node& c) { return c.role == "AXHeading"; });
        if (headings > 2 && contains_phone_shaped(node)) return &node;
    }
    for (const auto& child : node.children) {
        // A group is tested before its children, so when nested groups both qualify the outer one
        // is returned.
        if (const auto* pane = find_profile_pane(child)) return pane;
    }
    return nullptr;
}

bool contains_phone_shaped(const model::Node& node) {
    if (is_phone_text(node)) return true;
    return std::ranges::any_of(node.children,
                               [](const model::Node& c) { return contains_phone_shaped(c); });
}

std::optional<std::string> accept(std::string_view label) {
    auto name = whatsapp_parse::normalize_label(label);
    // A name of exactly 80 characters passes, one of 81 is refused.
    if (name.empty() || char_count(name) > k_max_name_chars) return std::nullopt;
    return name;
}

Error error_of(CaptureNameError error) {
    switch (error) {
    case CaptureNameError::NotRunning: return Error(ErrorKind::not_running, "not_running");
    case CaptureNameError::Denied: return Error(ErrorKind::permission, "denied");
    // Leaves the switch for the return below, which gives the function a result on every path;
    // with no default, compilers can warn when an enumerator is added but not handled.
    case CaptureNameError::NoProfile: break;
    }
    return Error(ErrorKind::not_found, "no_profile");
}

} // namespace morvik_lib::whatsapp_identity
