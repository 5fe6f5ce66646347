/*
 * Turns the channel records into the JSON and text that the interface receives, and turns scope
 * names back into values. The larger records are built from the smaller ones: a read embeds its
 * coverage and messages, a status its surface. Optional fields keep their key and carry null when
 * empty, so a read or a status has the same keys whatever it holds. Scope names have a single
 * table, used in both directions.
 */
#include "conversations/channel_records.hpp"

#include <array>

#include <fmt/format.h>

namespace morvik_lib::channel {
namespace {

using framework::Json;

// The position is the enum value: the order must match Scope::Value, because `parse` casts an
// index to a value and `name` indexes with one. "thread" is at index 2, which is Scope::Thread.
constexpr std::array<std::string_view, 6> k_scope_names = {
    "auto", "channel", "thread", "selected", "entire", "focused_conversation"};

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

std::string ChannelError::display() const {
    switch (kind) {
    case Kind::UnknownChannel: return fmt::format("Unknown channel: {}", value);
    case Kind::UnsupportedScope: return fmt::format("Unsupported scope: {}", value);
    case Kind::Other: break;
    }
    return value;
}

std::expected<Scope, ChannelError> Scope::parse(std::string_view name) {
    for (std::size_t i = 0; i < k_scope_names.size(); ++i) {
        if (k_scope_names[i] == name) return Scope(static_cast<Value>(i));
    }
    // Matching is exact, so "Thread" or an empty name ends up here, and the error carries the name
    // as it was given.
    return std::unexpected(ChannelError::unsupported_scope(std::string(name)));
}

std::string_view Scope::name() const { return k_scope_names[m_value]; }

std::string_view kind_name(ConversationKind kind) {
    return kind == ConversationKind::Dm ? "dm" : "group";
}

std::string_view platform_name(Platform platform) {
    return platform == Platform::Macos ? "macos" : "windows";
}

// Three shapes: a direct message gives {"conversation":{"kind":"dm"}}, an unsupported surface
// {"unsupported": reason}, and an unknown one the bare string "unknown", not an object.
Json to_json(const Surface& surface) {
    switch (surface.kind) {
    case Surface::Kind::Conversation:
        return Json{{"conversation", {{"kind", kind_name(surface.conversation)}}}};
    case Surface::Kind::Unsupported: return Json{{"unsupported", surface.reason}};
    case Surface::Kind::Unknown: break;
    }
    return Json("unknown");
}

Json to_json(const Coverage& coverage) {
    return Json{{"found", coverage.found},
                {"read", coverage.read},
                {"total", coverage.total ? Json(*coverage.total) : Json(nullptr)}};
}

Json to_json(const ConversationRead& read) {
    return Json{{"trusted", read.trusted},
                {"pid", read.pid},
                {"conversation", optional_text(read.conversation)},
                {"kind", read.kind ? Json(kind_name(*read.kind)) : Json(nullptr)},
                {"scope", read.scope.name()},
                {"messages", model::to_json(read.messages)},
                {"note", read.note},
                {"coverage", to_json(read.coverage)},
                {"currentUser", optional_text(read.current_user)}};
}

Json to_json(const ConversationStatus& status) {
    return Json{{"trusted", status.trusted},
                {"running", status.running},
                {"pid", status.pid ? Json(*status.pid) : Json(nullptr)},
                {"surface", to_json(status.surface)},
                {"note", status.note},
                {"settingsUrl", status.settings_url}};
}

Json to_json(const ChannelSpecDto& dto) {
    Json platforms = Json::array();
    for (Platform p : dto.platforms)
        platforms.push_back(platform_name(p));
    return Json{{"id", dto.id},
                {"displayName", dto.display_name},
                {"scopes", dto.scopes},
                {"hasThreads", dto.has_threads},
                {"hasDmGroup", dto.has_dm_group},
                {"streamsFull", dto.streams_full},
                {"needsStatus", dto.needs_status},
                {"readsReactions", dto.reads_reactions},
                {"defaultScope", dto.default_scope},
                {"keepsPopupOpen", dto.keeps_popup_open},
                {"needsAxPermission", dto.needs_ax_permission},
                {"platforms", std::move(platforms)}};
}

// Coverage ends up as {"found":true,"read":0,"total":null} once serialised; pid stays 0 and the
// list of messages stays empty.
ConversationRead empty_read(bool trusted, std::string_view note, Scope scope) {
    ConversationRead read;
    read.trusted = trusted;
    read.scope = scope;
    read.note = std::string(note);
    read.coverage.found = true;
    return read;
}

} // namespace morvik_lib::channel
