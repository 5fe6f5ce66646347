// Launch at login as an XDG autostart entry under the test's own config home.
#include "shell/autostart_xdg.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "shell_support.hpp"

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
    EXPECT_TRUE(r.error().starts_with("launch-at-login: create autostart dir: ")) << r.error();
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
        {"/tmp/50%f", R"(Exec="/tmp/50%%f")"},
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

} // namespace
