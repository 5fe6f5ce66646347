#include "reminders/reminder_identity.hpp"

#include <fmt/format.h>

#include "text_utf8.hpp"

namespace morvik_lib::reminder_identity {

std::string_view app_id(SourceApp app) {
    switch (app) {
    case SourceApp::Slack: return "slack";
    case SourceApp::Zalo: return "zalo";
    case SourceApp::WhatsApp: return "whatsapp";
    }
    return "slack";
}

std::string_view app_name(SourceApp app) {
    switch (app) {
    case SourceApp::Slack: return "Slack";
    case SourceApp::Zalo: return "Zalo";
    case SourceApp::WhatsApp: return "WhatsApp";
    }
    return "Slack";
}

std::size_t index_of(SourceApp app) { return static_cast<std::size_t>(app); }

std::optional<SourceApp> from_id(std::string_view id) {
    for (auto app : k_source_apps) {
        if (app_id(app) == id) return app;
    }
    return std::nullopt;
}

std::string ConvRef::key() const { return fmt::format("{}:{}", app_id(app), conversation); }

bool is_self(std::string_view author, const std::optional<std::string>& own_name) {
    if (!own_name) return false;
    const std::string_view own = text_utf8::trim(*own_name);
    if (own.empty()) return false;
    return text_utf8::to_lower(text_utf8::trim(author)) == text_utf8::to_lower(own);
}

} // namespace morvik_lib::reminder_identity
