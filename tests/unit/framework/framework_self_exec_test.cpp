// What a restart executes: the image's file by its path, and the arguments as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/self_exec.hpp"

namespace {

using namespace std::string_literals;
using framework::self_exec::image_path;
using framework::self_exec::split_cmdline;

TEST(SelfExec, ImagePathIsTheLinkWithoutTheRemovedMark) {
    struct Case {
        std::string link;
        std::string path;
    };
    const Case cases[] = {
        {"/usr/bin/morvik", "/usr/bin/morvik"},
        {"/usr/bin/morvik (deleted)", "/usr/bin/morvik"},
        {"/opt/my tools/morvik (deleted)", "/opt/my tools/morvik"},
        // Only the kernel's mark at the end, once.
        {"/opt/a (deleted)/morvik", "/opt/a (deleted)/morvik"},
        {"/opt/morvik (deleted) (deleted)", "/opt/morvik (deleted)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(image_path(c.link), c.path) << c.link;
}

TEST(SelfExec, SplitCmdlineKeepsEveryArgumentEmptyOnesToo) {
    struct Case {
        std::string cmdline;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"build/morvik\0--host\0gtk\0"s, {"build/morvik", "--host", "gtk"}},
        {"morvik\0--scene\0\0--control\0"s, {"morvik", "--scene", "", "--control"}},
        {"morvik\0\0"s, {"morvik", ""}},
        {"morvik\0with space\0"s, {"morvik", "with space"}},
        // A process that rewrote its arguments may leave the last one without its NUL.
        {"morvik\0--host"s, {"morvik", "--host"}},
        {""s, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_cmdline(c.cmdline), c.args) << c.cmdline;
}

} // namespace
