#include "conversations/box_insert.hpp"

#include <fmt/format.h>

#include "conversations/clipboard.hpp"
#include "platform/clock.hpp"

namespace morvik_lib::box_insert {

std::string copied_note(std::string_view reason) {
#ifdef __APPLE__
    constexpr std::string_view k_paste_key = "⌘V";
#else
    constexpr std::string_view k_paste_key = "Ctrl+V";
#endif
    return fmt::format("{} — copied to clipboard, paste with {}", reason, k_paste_key);
}

std::expected<model::InsertResult, std::string>
write_verify_or_copy(const std::optional<ax::Element>& box, std::string_view text,
                     std::chrono::milliseconds pause, std::string note) {
    if (box && *box && ax::set_string_attr(*box, "AXValue", text)) {
        platform::clock::sleep(pause);
        if (ax::string_attr(*box, "AXValue").value_or("").find(text) != std::string::npos)
            return model::InsertResult{true, false, ""};
    }
    if (auto copied = clipboard::copy_to_clipboard(text); !copied)
        return std::unexpected(copied.error());
    return model::InsertResult{false, true, std::move(note)};
}

} // namespace morvik_lib::box_insert
