#pragma once
// The system clipboard as plain text, through the desktop's pbcopy and pbpaste tools.
#include <expected>
#include <string>
#include <string_view>

namespace morvik_lib::clipboard {

// The clipboard's text; empty when there is none or the tool cannot be run. Never fails.
std::string read_clipboard();
// Places the text; the error is one of "pbcopy failed: {}", "pbcopy stdin unavailable",
// "pbcopy write failed: {}" or the bare text of a failed wait.
std::expected<void, std::string> copy_to_clipboard(std::string_view text);

} // namespace morvik_lib::clipboard
