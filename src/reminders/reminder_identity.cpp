/*
 * Builds conversation keys and compares an author with the user's own name, where a missing or
 * blank own name matches nobody.
 */
#include "reminders/reminder_identity.hpp"

#include <fmt/format.h>

#include "base/text_utf8.hpp"

namespace morvik_lib::reminder_identity {

// `app` is null by default and is dereferenced here, so it must be set first.
std::string ConvRef::key() const { return fmt::format("{}:{}", app->id, conversation); }

bool is_self(std::string_view author, const std::optional<std::string>& own_name) {
    if (!own_name) return false;
    const std::string_view own = text_utf8::trim(*own_name);
    if (own.empty()) return false;
    return text_utf8::to_lower(text_utf8::trim(author)) == text_utf8::to_lower(own);
}

} // namespace morvik_lib::reminder_identity
