// Launch at login as an XDG autostart entry under the test's own config home.
#include "shell/autostart_xdg.hpp"

#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "safe_folder.hpp"
#include "shell_support.hpp"

#ifdef MORVIK_TEST_GIO
#include <gio/gdesktopappinfo.h>
#endif

namespace {

namespace fs = std::filesystem;
using shell_support::read_file;
using shell_support::write_file;

class LaunchAtLogin : public ::testing::Test {
protected:
    fs::path entry() const { return m_home.root() / "autostart" / "dev.morvik.assistant.desktop"; }
    framework::AppHandle app() const { return m_app.handle(); }

    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(LaunchAtLogin, OnWritesTheEntryAndOffRemovesIt) {
    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), true));
    ASSERT_TRUE(fs::is_regular_file(entry()));
    const auto text = read_file(entry());
    const auto exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\nName=Morvik\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
    EXPECT_TRUE(app().autostart()->is_enabled().value_or(false));

    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(app().autostart()->is_enabled().value_or(true));
}

TEST_F(LaunchAtLogin, MatchingStateChangesNothing) {
    write_file(entry(), "[Desktop Entry]\nName=kept\n");
    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), true));
    EXPECT_EQ(read_file(entry()), "[Desktop Entry]\nName=kept\n");
    fs::remove(entry());
    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), false));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LaunchAtLogin, FailuresCarryTheirPrefix) {
    write_file(m_home.root() / "autostart", "a file where the folder goes");
    auto r = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(
        "launch-at-login: create autostart dir: " + (m_home.root() / "autostart").string() + ": "))
        << r.error();
    // An entry that cannot be queried counts as absent, so not wanting one changes nothing.
    EXPECT_TRUE(morvik_lib::apply_launch_at_login(app(), false));
}

TEST_F(LaunchAtLogin, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", m_home.root().c_str(), 1);
    auto path = morvik_lib::autostart_xdg::entry_path(app());
    ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, m_home.root() / ".config" / "autostart" / "dev.morvik.assistant.desktop");
}

TEST(DesktopEntry, ProgramPathCannotAddKeysOrArguments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/morvik/bin/morvik", R"(Exec="/opt/morvik/bin/morvik")"},
        {"/opt/my apps/morvik", R"(Exec="/opt/my apps/morvik")"},
        {"/tmp/a\"b$c`d", R"(Exec="/tmp/a\\"b\\$c\\`d")"},
        {"/tmp/back\\slash", R"(Exec="/tmp/back\\\\slash")"},
        // Through /bin/sh: GLib looks the program up before it undoes "%%".
        {"/tmp/50%f", R"(Exec="/bin/sh" -c "exec \\"\\$0\\" \\"\\$@\\"" "/tmp/50%%f")"},
        {"/tmp/x\nHidden=true", R"(Exec="/tmp/x\nHidden=true")"},
    };
    for (const auto& [exe, line] : cases) {
        const auto text = morvik_lib::autostart_xdg::render_entry("Morvik", "", exe);
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    }
}

TEST(DesktopEntry, ArgumentsAreQuotedLikeThePath) {
    const auto text = morvik_lib::autostart_xdg::render_entry(
        "Morvik", "", "/opt/morvik",
        {"--host", "web", "--scene", "/home/me/my scenes/a \"$b\".json"});
    EXPECT_NE(text.find("\nExec=\"/opt/morvik\" \"--host\" \"web\" \"--scene\" "
                        R"("/home/me/my scenes/a \\"\\$b\\".json")"
                        "\n"),
              std::string::npos)
        << text;
}

TEST_F(LaunchAtLogin, EntryRepeatsTheManagedLoginArguments) {
    app().manage(std::make_shared<morvik_lib::autostart_xdg::LoginCommand>(
        std::vector<std::string>{"--host", "web", "--scene", "/tmp/s.json"}));
    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), true));
    const auto exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read_file(entry()).find("\nExec=\"" + exe +
                                      R"(" "--host" "web" "--scene" "/tmp/s.json")"
                                      "\n"),
              std::string::npos)
        << read_file(entry());
}

// The path the program was started by, made absolute as the login session needs it.
TEST(StartedBy, ArgvZeroMadeAbsolute) {
    shell_support::TempConfigHome home;
    const fs::path bin = home.root() / "bin";
    write_file(bin / "morvik", "#!/bin/sh\n");
    ::chmod((bin / "morvik").c_str(), 0755);
    write_file(bin / "plain", "not executable");
    const std::string path_env = "/nonexistent:" + bin.string();
    const std::vector<std::tuple<std::string, std::string, std::optional<fs::path>>> cases = {
        {"/opt/morvik/morvik", "/home/u", fs::path("/opt/morvik/morvik")},
        {"./build/morvik", "/home/u/src", fs::path("/home/u/src/build/morvik")},
        {"../bin/./morvik", "/home/u/src", fs::path("/home/u/bin/morvik")},
        {"morvik", "/home/u", bin / "morvik"},
        {"plain", "/home/u", std::nullopt},
        {"absent", "/home/u", std::nullopt},
        {"", "/home/u", std::nullopt},
    };
    for (const auto& [argv0, cwd, expected] : cases) {
        EXPECT_EQ(morvik_lib::autostart_xdg::started_by(argv0, cwd, path_env), expected) << argv0;
    }
}

// The entry names the path the program was started by (here a second name of the running
// file), and an entry left naming a program that is gone is written again.
TEST_F(LaunchAtLogin, NamesTheStartedPathAndMendsAnEntryWhoseProgramIsGone) {
    SafeFolder opt;
    if (auto why = opt.unsafe()) GTEST_SKIP() << *why;
    const fs::path exe = opt.root() / "morvik";
    std::error_code ec;
    fs::create_hard_link(fs::canonical("/proc/self/exe"), exe, ec);
    if (ec) GTEST_SKIP() << "no second name for the test executable: " << ec.message();
    app().manage(std::make_shared<morvik_lib::autostart_xdg::LoginCommand>(
        std::vector<std::string>{"--host", "web"}, exe));
    const std::string expected = "\nExec=\"" + exe.string() +
                                 R"(" "--host" "web")"
                                 "\n";
    const std::string gone = "[Desktop Entry]\nType=Application\nName=Morvik\nExec=\"" +
                             exe.string() + " (deleted)\" \"--host\" \"web\"\n";
    write_file(entry(), gone);
    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), true));
    const auto mended = read_file(entry());
    EXPECT_NE(mended.find(expected), std::string::npos) << mended;
    EXPECT_EQ(mended.find("(deleted)"), std::string::npos) << mended;
    EXPECT_EQ(morvik_lib::autostart_xdg::entry_program(mended), exe);

    // An entry whose program is there is left as it is.
    const std::string kept = "[Desktop Entry]\nExec=\"" + exe.string() + "\" \"--other\"\n";
    write_file(entry(), kept);
    ASSERT_TRUE(morvik_lib::apply_launch_at_login(app(), true));
    EXPECT_EQ(read_file(entry()), kept);
}

// A session runs what the entry names, as the user: never a path where another file than the
// running program is, or where another user could put one.
TEST_F(LaunchAtLogin, NoEntryNamesAProgramAnotherUserCouldReplace) {
    SafeFolder safe;
    if (auto why = safe.unsafe()) GTEST_SKIP() << *why;
    const fs::path running = fs::canonical("/proc/self/exe");
    const fs::path replaced = safe.root() / "replaced";
    write_file(replaced, "#!/bin/sh\n"); // an upgrade, or anything, in the program's place
    ::chmod(replaced.c_str(), 0755);
    const fs::path open = m_home.root() / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(running, open / "morvik");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {replaced, replaced.string() + " is not the file that runs"},
        {open / "morvik", open.string() + " can be written by others (mode 1777)"},
    };
    auto login = std::make_shared<morvik_lib::autostart_xdg::LoginCommand>();
    app().manage(login);
    for (const auto& [exe, why] : cases) {
        login->executable = exe;
        auto r = morvik_lib::apply_launch_at_login(app(), true);
        ASSERT_FALSE(r) << exe;
        EXPECT_EQ(r.error(), "launch-at-login: not writing the entry: " + why) << exe;
        EXPECT_FALSE(fs::exists(entry())) << exe;
    }
}

#ifdef MORVIK_TEST_GIO
// GLib loads the entry and starts the program with the arguments as given, whatever the folder
// holds: a "%" (which GLib does not unescape when it looks the program up), blanks, quotes.
TEST_F(LaunchAtLogin, GlibLoadsAndLaunchesTheEntry) {
    const fs::path out = m_home.root() / "launched.txt";
    for (const std::string folder : {"plain", "50% off", "a%%b %s %u", "q \"$HOME\" `x` \\"}) {
        const fs::path exe = m_home.root() / folder / "morvik";
        write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'\n");
        ::chmod(exe.c_str(), 0755);
        const std::vector<std::string> args{"--scene",
                                            (m_home.root() / folder / "s%1.json").string()};
        // Written as apply_launch_at_login writes it, for a program that is not this one.
        ASSERT_TRUE(morvik_lib::autostart_xdg::enable(
            entry(), morvik_lib::autostart_xdg::render_entry("Morvik", "", exe, args)));
        fs::remove(out);

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr) << folder << "\n" << read_file(entry());
        GPid pid = 0;
        GError* error = nullptr;
        const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
            [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; },
            &pid, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "") << " " << folder;
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(read_file(out), exe.string() + "\n" + args[0] + "\n" + args[1] + "\n") << folder;
    }
}
#endif

} // namespace
