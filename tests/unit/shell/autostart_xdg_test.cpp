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
    if (auto why = m_app.login_folder.unsafe()) GTEST_SKIP() << *why;
    const auto on = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_TRUE(on) << on.error();
    ASSERT_TRUE(fs::is_regular_file(entry()));
    const auto text = read_file(entry());
    const auto exe = m_app.login->executable.string();
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\nName=Morvik\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
    EXPECT_TRUE(app().autostart()->is_enabled().value_or(false));

    const auto off = morvik_lib::apply_launch_at_login(app(), false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(app().autostart()->is_enabled().value_or(true));
}

TEST_F(LaunchAtLogin, MatchingStateChangesNothing) {
    write_file(entry(), "[Desktop Entry]\nName=kept\n");
    const auto kept = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_TRUE(kept) << kept.error();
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
    if (auto why = m_app.login_folder.unsafe()) GTEST_SKIP() << *why;
    m_app.login->args = {"--host", "web", "--scene", "/tmp/s.json"};
    const auto written = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_TRUE(written) << written.error();
    const auto exe = m_app.login->executable.string();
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

// The entry names the path the program was started by, and an entry left naming a program that
// is gone is written again.
TEST_F(LaunchAtLogin, NamesTheStartedPathAndMendsAnEntryWhoseProgramIsGone) {
    if (auto why = m_app.login_folder.unsafe()) GTEST_SKIP() << *why;
    const fs::path exe = m_app.login->executable;
    m_app.login->args = {"--host", "web"};
    const std::string expected = "\nExec=\"" + exe.string() +
                                 R"(" "--host" "web")"
                                 "\n";
    const std::string gone = "[Desktop Entry]\nType=Application\nName=Morvik\nExec=\"" +
                             exe.string() + " (deleted)\" \"--host\" \"web\"\n";
    write_file(entry(), gone);
    const auto written = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_TRUE(written) << written.error();
    const auto mended = read_file(entry());
    EXPECT_NE(mended.find(expected), std::string::npos) << mended;
    EXPECT_EQ(mended.find("(deleted)"), std::string::npos) << mended;
    EXPECT_EQ(morvik_lib::autostart_xdg::entry_program(mended), exe);

    // An entry whose program is there is left as it is.
    const std::string kept = "[Desktop Entry]\nExec=\"" + exe.string() + "\" \"--other\"\n";
    write_file(entry(), kept);
    const auto again = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_file(entry()), kept);
}

// Every later login runs what lies at the entry's path then, as the user: never a path through
// a folder another user could write, sticky or not (a reboot empties /tmp, and then anyone can
// make a folder of its own name there). Which file lies at a safe path does not matter: after
// an upgrade renamed a new program over the running one, the entry is written all the same.
TEST_F(LaunchAtLogin, NoEntryNamesAPathAnotherUserCouldChange) {
    if (auto why = m_app.login_folder.unsafe()) GTEST_SKIP() << *why;
    const fs::path safe = m_app.login_folder.root();
    const auto program = [](const fs::path& at) {
        write_file(at, "#!/bin/sh\n");
        ::chmod(at.c_str(), 0755);
        return at;
    };
    const fs::path sticky = safe / "tmp";
    const fs::path open = safe / "open";
    const fs::path upgraded = program(safe / "bin" / "morvik"); // not the file that runs
    const fs::path in_sticky = program(sticky / "mine" / "morvik");
    const fs::path in_open = program(open / "morvik");
    ::chmod((sticky / "mine").c_str(), 0700);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(open, fs::perms::all);
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {in_sticky, sticky.string() + " can be written by others (mode 1777)"},
        {in_open, open.string() + " can be written by others (mode 0777)"},
        {safe / "gone" / "morvik", (safe / "gone" / "morvik").string() + ": "},
    };
    for (const auto& [exe, why] : refused) {
        m_app.login->executable = exe;
        auto r = morvik_lib::apply_launch_at_login(app(), true);
        ASSERT_FALSE(r) << exe;
        EXPECT_TRUE(r.error().starts_with("launch-at-login: not writing the entry: " + why))
            << r.error();
        EXPECT_FALSE(fs::exists(entry())) << exe;
    }
    m_app.login->executable = upgraded;
    const auto written = morvik_lib::apply_launch_at_login(app(), true);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(morvik_lib::autostart_xdg::entry_program(read_file(entry())), upgraded);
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
