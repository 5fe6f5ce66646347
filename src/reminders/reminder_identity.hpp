#pragma once
// The chat apps a reminder can come from (the reminder sources of the chat-app table) and the
// conversation key shared by the reminder engine.
#include <optional>
#include <string>
#include <string_view>

#include "conversations/chat_apps.hpp"

namespace morvik_lib::reminder_identity {

// A row of the chat-app table with `reminder_source` set.
using SourceApp = const chat_apps::ChatApp*;

struct ConvRef {
    std::string conversation; // the trimmed title as read
    SourceApp app = nullptr;
    // "{app id}:{conversation}"; only the first colon separates the two.
    std::string key() const;
    bool operator==(const ConvRef&) const = default;
};

// Whether `author` is the user: trimmed, lower-cased equality with a non-blank own name.
bool is_self(std::string_view author, const std::optional<std::string>& own_name);

} // namespace morvik_lib::reminder_identity
