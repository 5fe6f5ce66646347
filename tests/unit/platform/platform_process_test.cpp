// Child processes: the desktop answers pgrep, open, pbcopy and pbpaste; other programs run for
// real from argv, never through a shell, with a bounded wait.
#include <gtest/gtest.h>

#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace process = platform::process;
using Json = nlohmann::ordered_json;

namespace {

// Parses the scene into a fresh desktop and makes it the one process::run and process::spawn
// consult, so a test can call this again to change the answers midway. Keep the returned pointer
// only when the journal or state is to be read afterwards. A scene that fails to load is reported
// but does not stop the test.
std::shared_ptr<platform::sim::Desktop> install(const std::string& text) {
    auto desktop = std::make_shared<platform::sim::Desktop>();
    auto loaded = desktop->load_scene(text);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    platform::install(desktop);
    return desktop;
}

// Later matches overwrite earlier ones, so the newest entry of that kind wins. Without a match the
// result is a null Json, which then fails the caller's comparison.
Json last(const platform::sim::Desktop& d, const std::string& ev) {
    Json found;
    // The report needs a name of its own: looping straight over d.report()["journal"] would leave
    // the loop with a reference into a destroyed temporary.
    const Json report = d.report();
    for (const Json& line : report["journal"]) {
        if (line["ev"] == ev) found = line;
    }
    return found;
}

} // namespace

TEST(PlatformProcess, PgrepIsAnsweredByTheDesktop) {
    // Two processes share a name, so one query must list both pids, while "WhatsApp.Root" would
    // add 13 if names were matched by prefix. The override replaces the lookup altogether: Zalo
    // has no process here and still gets output.
    auto desktop = install(R"({"format":"simdesk/1",
        "processes":[{"pid":10,"name":"WhatsApp"},{"pid":11,"name":"Slack"},{"pid":12,"name":"WhatsApp"},{"pid":13,"name":"WhatsApp.Root"}],
        "pgrep":{"overrides":{"Zalo":{"stdout":"not-a-pid\n","exit":0}}}})");
    struct Case {
        std::string name;
        int exit;
        std::string out;
    };
    // No match is a completed run with exit 1 and no output, not an error. Keep "whatsapp" last,
    // since the journal check below expects the final query to be that one.
    for (const Case& c : std::vector<Case>{{"WhatsApp", 0, "10\n12\n"},
                                           {"Slack", 0, "11\n"},
                                           {"VoiceOver", 1, ""},
                                           {"Zalo", 0, "not-a-pid\n"},
                                           {"whatsapp", 1, ""}}) {
        auto r = process::run({"pgrep", "-x", c.name});
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->exit_code, c.exit) << c.name;
        EXPECT_EQ(r->out, c.out) << c.name;
    }
    // The sequence number is copied from the entry itself, so every field but that one is really
    // compared.
    EXPECT_EQ(last(*desktop, "pgrep"), (Json{{"seq", last(*desktop, "pgrep")["seq"]},
                                             {"t", 0},
                                             {"ev", "pgrep"},
                                             {"name", "whatsapp"},
                                             {"started", true},
                                             {"exit", 1},
                                             {"stdout", ""}}));
    EXPECT_EQ(process::run({"pgrep", "Slack"}).error().stage, process::Stage::start)
        << "only -x NAME is simulated";

    // Slack is listed as running, so the failure can only come from pgrep being unavailable, which
    // must stay distinct from exit 1 for no match.
    install(
        R"({"format":"simdesk/1","pgrep":{"available":false},"processes":[{"pid":1,"name":"Slack"}]})");
    auto r = process::run({"pgrep", "-x", "Slack"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, process::Stage::start);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(PlatformProcess, ClipboardToolsAreAnsweredByTheDesktop) {
    auto desktop = install(R"({"format":"simdesk/1","clipboard":{"text":"before"}})");
    const std::string text = "Chào bạn 👋 — đã chọn";
    EXPECT_EQ(process::run({"/usr/bin/pbpaste"})->out, "before");
    process::Options input;
    input.stdin_text = text;
    ASSERT_TRUE(process::run({"/usr/bin/pbcopy"}, input));
    EXPECT_EQ(process::run({"/usr/bin/pbpaste"})->out, text);
    EXPECT_EQ(last(*desktop, "clipboardWrite")["text"], text);
    input.stdin_text = "";
    ASSERT_TRUE(process::run({"/usr/bin/pbcopy"}, input)) << "copying nothing succeeds";
    EXPECT_EQ(desktop->state()["clipboard"], "");

    // A scene's write error comes back as the stage and text the clipboard puts together again.
    struct Case {
        std::string scene_error;
        process::Stage stage;
        std::string text;
    };
    // The start of the scene's message picks the stage and is cut from the text: "pbcopy write
    // failed: Broken pipe (os error 32)" gives write with "Broken pipe (os error 32)". The last
    // message has no such start, so it arrives whole under wait.
    for (const Case& c :
         std::vector<Case>{{"pbcopy failed: No such file or directory (os error 2)",
                            process::Stage::start, "No such file or directory (os error 2)"},
                           {"pbcopy stdin unavailable", process::Stage::stdin_unavailable, ""},
                           {"pbcopy write failed: Broken pipe (os error 32)", process::Stage::write,
                            "Broken pipe (os error 32)"},
                           {"Interrupted system call (os error 4)", process::Stage::wait,
                            "Interrupted system call (os error 4)"}}) {
        // Dumping through Json quotes and escapes the message, which keeps the assembled scene
        // valid.
        install(R"({"format":"simdesk/1","clipboard":{"text":"kept","writeError":)" +
                Json(c.scene_error).dump() + "}}");
        auto r = process::run({"/usr/bin/pbcopy"}, input);
        ASSERT_FALSE(r) << c.scene_error;
        EXPECT_EQ(r.error().stage, c.stage) << c.scene_error;
        EXPECT_EQ(r.error().text, c.text) << c.scene_error;
        // A failed write must leave the earlier clipboard text in place.
        EXPECT_EQ(process::run({"/usr/bin/pbpaste"})->out, "kept");
    }

    install(R"({"format":"simdesk/1","clipboard":{"text":"x","readUnavailable":true}})");
    EXPECT_EQ(process::run({"/usr/bin/pbpaste"}).error().stage, process::Stage::start);
}

TEST(PlatformProcess, OpenIsAnsweredAndNeverRun) {
    auto desktop = install(R"({"format":"simdesk/1","installed":{"Zalo":{"pid":40}}})");
    auto launched = process::run({"open", "-a", "Zalo"});
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->exit_code, 0);
    // Zalo was only installed, not running, so pgrep finds pid 40 only because the launch above
    // came first.
    EXPECT_EQ(process::run({"pgrep", "-x", "Zalo"})->out, "40\n");
    EXPECT_EQ(desktop->state()["frontmost"], 40);

    // An unknown application is a run that finished with exit 1 and a message on stderr, not an
    // error of process::run.
    auto missing = process::run({"open", "-a", "Slack"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->exit_code, 1);
    EXPECT_EQ(missing->err, "Unable to find application named 'Slack'");
    EXPECT_EQ(last(*desktop, "launch")["exit"], 1);

    const std::string url = "settings://privacy/accessibility";
    EXPECT_TRUE(process::spawn({"open", url}));
    EXPECT_EQ(last(*desktop, "openUrl")["url"], url);
    EXPECT_TRUE(process::run({"/usr/bin/open", "settings://notifications"}))
        << "any program named open is the desktop's";
    EXPECT_EQ(last(*desktop, "openUrl")["url"], "settings://notifications");
    EXPECT_EQ(process::run({"open", "--help"}).error().stage, process::Stage::start);

    install(R"({"format":"simdesk/1","openUrl":{"available":false}})");
    EXPECT_EQ(process::spawn({"open", url}).error().text, "No such file or directory (os error 2)");
}

TEST(PlatformProcess, OtherProgramsRunFromArgvWithoutAShell) {
    install(R"({"format":"simdesk/1"})");
    // A shell would change each of these arguments: split at the semicolon, substitute the
    // command, expand the star and strip the quotes.
    auto echo = process::run({"/bin/echo", "a;b", "$(id)", "*", "'q'"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->out, "a;b $(id) * 'q'\n");
    EXPECT_EQ(echo->exit_code, 0);

    process::Options options;
    // At 200003 bytes this exceeds a default 64 KiB Linux pipe. cat writes while it reads, so
    // output must be drained while input is still being fed, or both sides would block. The tail
    // "end" shows up a cut-off copy.
    options.stdin_text = std::string(200000, 'x') + "end";
    auto cat = process::run({"cat"}, options); // found on PATH
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->out, *options.stdin_text);

    process::Options env;
    env.env = {{"LANG", "en_US.UTF-8"}, {"MORVIK_TEST_VALUE", "ok"}};
    EXPECT_EQ(process::run({"/usr/bin/printenv", "MORVIK_TEST_VALUE"}, env)->out, "ok\n");
    EXPECT_EQ(process::run({"/usr/bin/printenv", "LANG"}, env)->out, "en_US.UTF-8\n");

    // A program that starts and then fails still yields a result. The exact code of ls differs
    // between systems, so only nonzero is required.
    auto failing = process::run({"/bin/ls", "/no/such/path"});
    ASSERT_TRUE(failing);
    EXPECT_NE(failing->exit_code, 0);
    EXPECT_FALSE(failing->err.empty());

    auto missing = process::run({"/no/such/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, process::Stage::start);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    // An empty argv has no program to name and must come back as a start error.
    EXPECT_EQ(process::run({}).error().stage, process::Stage::start);
}

TEST(PlatformProcess, AChildThatStopsReadingGivesBrokenPipeNotADeadProgram) {
    install(R"({"format":"simdesk/1"})");
    process::Options options;
    // 4 MiB cannot fit in the pipe's buffer, so writing is still under way when /bin/true exits
    // without reading. A short input could be buffered whole and succeed. The default action of
    // SIGPIPE would end the test program itself, so reaching the checks below is part of the test.
    options.stdin_text = std::string(4u << 20, 'x');
    auto r = process::run({"/bin/true"}, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, process::Stage::write);
    EXPECT_EQ(r.error().text, "Broken pipe (os error 32)");
}

TEST(PlatformProcess, TheWaitIsBounded) {
    install(R"({"format":"simdesk/1"})");
    process::Options options;
    // The child would exit normally after 30 seconds, so an unbounded wait would return a result
    // and fail the check below.
    options.timeout = std::chrono::milliseconds(50);
    auto r = process::run({"/bin/sleep", "30"}, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, process::Stage::timeout);
}
