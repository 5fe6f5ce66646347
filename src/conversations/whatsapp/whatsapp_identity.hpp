#pragma once
// The user's own WhatsApp name. WhatsApp never shows it inside a conversation, so it is
// captured once from the profile pane and kept in the settings (`whatsappSelfName`); the
// reader and the reminder loop take it from there.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "conversations/model.hpp"
#include "framework/app.hpp"

namespace morvik_lib::whatsapp_identity {

enum class CaptureNameError { NotRunning, Denied, NoProfile };

// The application handle the settings are read through, set by start-up. Kept while its
// application lives; only the handle of an application that has ended is replaced.
void set_app(const framework::AppHandle& app);

// The stored name, trimmed; none when unset, blank, or before start-up handed over the handle.
std::optional<std::string> self_name();

// The name shown in WhatsApp's profile pane (Settings → Profile). Changes no settings.
std::expected<std::string, CaptureNameError> capture_self_name();
// The name in a snapshot of WhatsApp's window, by the pane's "Name" heading or else by the
// button nearest before its phone number.
std::expected<std::string, CaptureNameError> name_in_snapshot(const model::Node& snapshot);

// Pre-order, first match: a group with three or more heading children and a phone number
// somewhere below it.
const model::Node* find_profile_pane(const model::Node& node);
bool contains_phone_shaped(const model::Node& node);
// The normalised label, unless it is empty or longer than 80 characters.
std::optional<std::string> accept(std::string_view label);

// The failure as the interface gets it: its kind (not running, permission, not found), which the
// interface tells the user by, and its short code ("not_running", "denied", "no_profile").
Error error_of(CaptureNameError error);

} // namespace morvik_lib::whatsapp_identity
