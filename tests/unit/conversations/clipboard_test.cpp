// The clipboard through the desktop's pbcopy and pbpaste.
#include "conversations/clipboard.hpp"

#include <gtest/gtest.h>

#include "framework/json.hpp"
#include "platform/desktop.hpp"

namespace {

namespace clipboard = morvik_lib::clipboard;
using framework::Json;

// Builds a fresh desktop whose scene holds just the clipboard object and installs it for the
// platform layer, so the clipboard calls act on it. The pointer is returned for tests that inspect
// the desktop's own state. EXPECT_TRUE is used because ASSERT_TRUE does not compile in a function
// that returns a value.
std::shared_ptr<platform::sim::Desktop> install(const Json& clip) {
    auto desk = std::make_shared<platform::sim::Desktop>();
    auto loaded = desk->load_scene(Json{{"format", "simdesk/1"}, {"clipboard", clip}}.dump());
    EXPECT_TRUE(loaded) << loaded.error();
    platform::install(desk);
    return desk;
}

TEST(Clipboard, RoundTripKeepsTheTextByteForByte) {
    auto desk = install({{"text", "before"}});
    EXPECT_EQ(clipboard::read_clipboard(), "before");
    // Each text breaks under a different kind of tidying: multi-byte characters with a skin-tone
    // modifier, an empty string, and mixed line ends with outer blanks that trimming or newline
    // conversion would change.
    const std::vector<std::string> texts = {"Chào bạn, hẹn gặp lúc 9 giờ 👋🏽", "",
                                            "two\nlines\r\n  padded  "};
    for (const auto& text : texts) {
        ASSERT_TRUE(clipboard::copy_to_clipboard(text));
        EXPECT_EQ(clipboard::read_clipboard(), text);
        // Checks the desktop's state too, so a copy that was merely remembered by the library
        // would not pass.
        EXPECT_EQ(desk->state()["clipboard"], text);
    }
}

TEST(Clipboard, UnavailablePasteReadsEmpty) {
    // The clipboard holds "kept", so the empty result can only come from the failed read.
    install({{"text", "kept"}, {"readUnavailable", true}});
    EXPECT_EQ(clipboard::read_clipboard(), "");
}

TEST(Clipboard, WriteFailuresAreReportedWithTheirTexts) {
    const std::vector<std::string> errors = {
        "pbcopy failed: No such file or directory (os error 2)", "pbcopy stdin unavailable",
        "pbcopy write failed: Broken pipe (os error 32)",
        "Interrupted system call (os error 4)", // a failed wait: no prefix
    };
    for (const auto& error : errors) {
        auto desk = install({{"text", "old"}, {"writeError", error}});
        auto copied = clipboard::copy_to_clipboard("new");
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), error);
        EXPECT_EQ(clipboard::read_clipboard(), "old");
    }
    // A tool that exits non-zero has not copied anything, so it is no success.
    auto desk = install({{"text", "old"}, {"writeExitStatus", 1}});
    auto copied = clipboard::copy_to_clipboard("new");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "pbcopy failed: exit status 1");
    EXPECT_EQ(clipboard::read_clipboard(), "old");
}

} // namespace
