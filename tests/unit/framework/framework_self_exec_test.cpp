// What a restart executes: the image's file by its path when that is safe, and the arguments
// as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/self_exec.hpp"
#include "safe_folder.hpp"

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

namespace {

namespace fs = std::filesystem;
using framework::self_exec::file_id;
using framework::self_exec::FileId;
using framework::self_exec::unsafe_to_run;

void program_at(const fs::path& file, fs::perms mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, mode);
}

// What a restart may run: only the file that runs, where no other user can put another one.
TEST(SelfExec, APathIsRunOnlyWhenItIsTheRunningFileAndNoOtherUserCanChangeIt) {
    SafeFolder safe;
    if (auto why = safe.unsafe()) GTEST_SKIP() << *why;
    const fs::path root = safe.root();
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec; // 0755
    const auto open_dir = fs::perms::all;                              // 0777
    const auto tmp_dir = fs::perms::all | fs::perms::sticky_bit;       // 1777
    program_at(root / "bin" / "morvik", exec);
    program_at(root / "bin" / "other", exec);
    program_at(root / "bin" / "group-writable", exec | fs::perms::group_write);
    program_at(root / "bin" / "world-writable", exec | fs::perms::others_write);
    program_at(root / "tmp" / "morvik", exec);
    fs::permissions(root / "tmp", tmp_dir);
    program_at(root / "open" / "sub" / "morvik", exec);
    fs::permissions(root / "open", open_dir);
    fs::create_symlink(root / "bin" / "morvik", root / "bin" / "link");
    fs::create_symlink(root / "bin" / "morvik", root / "tmp" / "link");
    fs::create_symlink(root / "tmp" / "morvik", root / "bin" / "link-into-tmp");

    const uid_t me = ::geteuid();
    struct Case {
        std::string what;
        fs::path path;
        fs::path running;                   // the file that runs
        std::optional<std::string> refusal; // a part of the reason; nothing when it may run
    };
    const Case cases[] = {
        {"the running file", root / "bin" / "morvik", root / "bin" / "morvik", std::nullopt},
        {"a link to it, in a safe folder", root / "bin" / "link", root / "bin" / "morvik",
         std::nullopt},
        {"another file at the path", root / "bin" / "other", root / "bin" / "morvik",
         "is not the file that runs"},
        {"nothing at the path", root / "bin" / "gone", root / "bin" / "morvik",
         "No such file or directory"},
        {"a relative path", "bin/morvik", root / "bin" / "morvik", "is not an absolute path"},
        {"a file its group can write", root / "bin" / "group-writable",
         root / "bin" / "group-writable", "can be written by others (mode 0775)"},
        {"a file anyone can write", root / "bin" / "world-writable",
         root / "bin" / "world-writable", "can be written by others (mode 0757)"},
        {"a folder like /tmp", root / "tmp" / "morvik", root / "tmp" / "morvik",
         (root / "tmp").string() + " can be written by others (mode 1777)"},
        {"a folder above it anyone can write", root / "open" / "sub" / "morvik",
         root / "open" / "sub" / "morvik",
         (root / "open").string() + " can be written by others (mode 0777)"},
        {"a link in a folder anyone can write", root / "tmp" / "link", root / "bin" / "morvik",
         (root / "tmp").string() + " can be written by others"},
        {"a link into a folder anyone can write", root / "bin" / "link-into-tmp",
         root / "tmp" / "morvik", (root / "tmp").string() + " can be written by others"},
    };
    for (const auto& c : cases) {
        const auto running = file_id(c.running);
        ASSERT_TRUE(running) << c.what;
        const auto why = unsafe_to_run(c.path, *running, me);
        if (!c.refusal) {
            EXPECT_EQ(why, std::nullopt) << c.what;
        } else {
            ASSERT_TRUE(why) << c.what;
            EXPECT_NE(why->find(*c.refusal), std::string::npos) << c.what << ": " << *why;
        }
    }

    // A file of another account, which that account could change: as root, one of nobody's;
    // else the test's own files judged for an account that is neither their owner nor root.
    const fs::path theirs = root / "bin" / "morvik";
    uid_t judged_for = me;
    if (me == 0) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    } else {
        judged_for = me + 1;
    }
    const auto why = unsafe_to_run(theirs, *file_id(theirs), judged_for);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(" belongs to uid "), std::string::npos) << *why;
}

TEST(SelfExec, TheRunningImageIsTheFileOfProcSelfExe) {
    const auto running = framework::self_exec::running_image();
    ASSERT_TRUE(running);
    EXPECT_EQ(running, file_id(fs::canonical("/proc/self/exe")));
}

} // namespace
