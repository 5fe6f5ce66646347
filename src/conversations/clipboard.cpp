#include "conversations/clipboard.hpp"

#include <fmt/format.h>

#include "base/text_utf8.hpp"
#include "platform/process.hpp"

namespace morvik_lib::clipboard {
namespace {

namespace process = platform::process;

// The tools must treat their bytes as UTF-8 whatever the program's own locale is.
process::Options tool_options() {
    process::Options options;
    options.env = {{"LANG", "en_US.UTF-8"}, {"LC_CTYPE", "UTF-8"}};
    return options;
}

} // namespace

std::string read_clipboard() {
    auto result = process::run({"/usr/bin/pbpaste"}, tool_options());
    if (!result) return {};
    // Whatever its exit status: an empty clipboard simply prints nothing.
    return text_utf8::decode_lossy(result->out);
}

std::expected<void, std::string> copy_to_clipboard(std::string_view text) {
    auto options = tool_options();
    options.stdin_text = std::string(text);
    auto result = process::run({"/usr/bin/pbcopy"}, options);
    // A tool that failed must not count as copied, or every fall-back would claim a clipboard
    // that lacks the text.
    if (result) {
        if (result->exit_code != 0)
            return std::unexpected(fmt::format("pbcopy failed: exit status {}", result->exit_code));
        return {};
    }
    const auto& error = result.error();
    switch (error.stage) {
    case process::Stage::start:
        return std::unexpected(fmt::format("pbcopy failed: {}", error.text));
    case process::Stage::stdin_unavailable:
        return std::unexpected(std::string("pbcopy stdin unavailable"));
    case process::Stage::write:
        return std::unexpected(fmt::format("pbcopy write failed: {}", error.text));
    case process::Stage::wait:
    case process::Stage::timeout: break;
    }
    return std::unexpected(error.text);
}

} // namespace morvik_lib::clipboard
