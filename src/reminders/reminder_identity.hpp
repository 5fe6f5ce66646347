#pragma once
// The chat apps a reminder can come from and the conversation key shared by the reminder engine.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morvik_lib::reminder_identity {

// In this order; the index is the one of `channel::SOURCE_CHANNELS`.
enum class SourceApp { Slack, Zalo, WhatsApp };
inline constexpr std::array<SourceApp, 3> k_source_apps{SourceApp::Slack, SourceApp::Zalo,
                                                        SourceApp::WhatsApp};

std::string_view app_id(SourceApp app);   // "slack", "zalo", "whatsapp"
std::string_view app_name(SourceApp app); // "Slack", "Zalo", "WhatsApp"
std::size_t index_of(SourceApp app);
// Exact ids only; the Simulator's "sim" is no source.
std::optional<SourceApp> from_id(std::string_view id);

struct ConvRef {
    std::string conversation; // the trimmed title as read
    SourceApp app = SourceApp::Slack;
    // "{app id}:{conversation}"; only the first colon separates the two.
    std::string key() const;
    bool operator==(const ConvRef&) const = default;
};

// Whether `author` is the user: trimmed, lower-cased equality with a non-blank own name.
bool is_self(std::string_view author, const std::optional<std::string>& own_name);

} // namespace morvik_lib::reminder_identity
