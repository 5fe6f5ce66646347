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
    program_at(root / "bin" / "morvik", exec);
    program_at(root / "bin" / "other", exec);
    program_at(root / "open" / "sub" / "morvik", exec);
    fs::permissions(root / "open", fs::perms::all);
    fs::create_symlink(root / "bin" / "morvik", root / "bin" / "link");
    fs::create_symlink(root / "open" / "sub" / "morvik", root / "bin" / "link-into-open");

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
        {"a folder above it anyone can write", root / "open" / "sub" / "morvik",
         root / "open" / "sub" / "morvik",
         (root / "open").string() + " can be written by others (mode 0777)"},
        {"a link into a folder anyone can write", root / "bin" / "link-into-open",
         root / "open" / "sub" / "morvik", (root / "open").string() + " can be written by others"},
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
}

// The path rule: a folder others can write is safe only for what runs now, with the sticky bit,
// and with the entry below it the user's or root's (the kernel lets nobody else rename it); a
// login entry takes no such folder. Files are judged for an account of their own ("user"),
// beside root and another account, which takes root to make.
TEST(SelfExec, ThePathRuleForWhatRunsNowAndForTheLoginEntry) {
    SafeFolder safe;
    if (auto why = safe.unsafe()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "files of three accounts need root";
    const uid_t user = 4242;
    enum class Owner : uid_t { user = 4242, root = 0, other = 65534 };
    struct Case {
        std::string what;
        unsigned folder_mode;
        Owner folder_owner;
        Owner entry_owner;
        unsigned entry_mode;
        std::optional<std::string> now;      // a part of the refusal; nothing when safe
        std::optional<std::string> at_login; // the same for a login entry
    };
    const std::string open_sticky = "can be written by others (mode 1777)";
    const Case cases[] = {
        {"a folder of the user", 0755, Owner::user, Owner::user, 0755, {}, {}},
        {"a folder of root", 0755, Owner::root, Owner::user, 0755, {}, {}},
        {"a folder of another account", 0755, Owner::other, Owner::user, 0755,
         "belongs to uid 65534", "belongs to uid 65534"},
        {"a file of another account", 0755, Owner::user, Owner::other, 0755, "belongs to uid 65534",
         "belongs to uid 65534"},
        {"a file of root", 0755, Owner::user, Owner::root, 0755, {}, {}},
        {"a file its group can write", 0755, Owner::user, Owner::user, 0775,
         "can be written by others (mode 0775)", "can be written by others (mode 0775)"},
        {"a file anyone can write", 0755, Owner::user, Owner::user, 0757,
         "can be written by others (mode 0757)", "can be written by others (mode 0757)"},
        {"a folder anyone can write", 0777, Owner::root, Owner::user, 0755,
         "can be written by others (mode 0777)", "can be written by others (mode 0777)"},
        {"a folder its group can write", 0775, Owner::user, Owner::user, 0755,
         "can be written by others (mode 0775)", "can be written by others (mode 0775)"},
        {"like /tmp, the entry the user's", 01777, Owner::root, Owner::user, 0755, {}, open_sticky},
        {"like /tmp, the entry root's", 01777, Owner::root, Owner::root, 0755, {}, open_sticky},
        {"like /tmp, the entry another account's", 01777, Owner::root, Owner::other, 0755,
         "belongs to uid 65534", "belongs to uid 65534"},
        {"sticky, of another account", 01777, Owner::other, Owner::user, 0755,
         "belongs to uid 65534", "belongs to uid 65534"},
        {"sticky, writable by its group only",
         01775,
         Owner::user,
         Owner::user,
         0755,
         {},
         "can be written by others (mode 1775)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = safe.root() / std::to_string(n++);
        const fs::path file = folder / "morvik";
        program_at(file, static_cast<fs::perms>(c.entry_mode));
        ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(c.entry_owner), 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.entry_mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(c.folder_owner), 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        using framework::self_exec::PathUse;
        using framework::self_exec::unsafe_path;
        for (const auto& [use, expected] :
             {std::pair{PathUse::now, c.now}, std::pair{PathUse::at_login, c.at_login}}) {
            const auto why = unsafe_path(file, user, use);
            const char* when = use == PathUse::now ? "now" : "at login";
            if (!expected) {
                EXPECT_EQ(why, std::nullopt) << c.what << ", " << when;
            } else {
                ASSERT_TRUE(why) << c.what << ", " << when;
                EXPECT_NE(why->find(*expected), std::string::npos)
                    << c.what << ", " << when << ": " << *why;
            }
        }
        // A restart also asks that it be the file that runs.
        EXPECT_EQ(unsafe_to_run(file, *file_id(file), user), unsafe_path(file, user, PathUse::now))
            << c.what;
    }

    // A link in a folder like /tmp leads to a safe file, but its owner may swap it.
    using framework::self_exec::PathUse;
    const fs::path sticky = safe.root() / "sticky";
    const fs::path target = safe.root() / "0" / "morvik"; // the user's, in the user's folder
    fs::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::pair<uid_t, std::optional<std::string>> links[] = {
        {65534, sticky.string() + " " + open_sticky + " and " + (sticky / "theirs").string() +
                    " in it belongs to uid 65534"},
        {user, std::nullopt},
    };
    for (const auto& [owner, expected] : links) {
        const fs::path link = sticky / (owner == user ? "mine" : "theirs");
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), owner, 0), 0);
        EXPECT_EQ(framework::self_exec::unsafe_path(link, user, PathUse::now), expected) << link;
    }
}

TEST(SelfExec, TheRunningImageIsTheFileOfProcSelfExe) {
    const auto running = framework::self_exec::running_image();
    ASSERT_TRUE(running);
    EXPECT_EQ(running, file_id(fs::canonical("/proc/self/exe")));
}

} // namespace
