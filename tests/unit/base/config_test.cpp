/*
 * Checks the settings record from its text form up to the file on disk. The first tests work on
 * strings alone: rendering, strict parsing, and the separate checks on endpoint and time. Those on
 * the ConfigFile fixture then plant a file, load it through an app handle, and follow what the
 * setters and the full save do to it. They turn on one distinction: a file that was read and
 * cannot be used is kept aside by the first save, while a file whose read failed is not written
 * over. The log is part of the result, so many tests note its last sequence number before they
 * act.
 */
#include "base/config.hpp"

#include <algorithm>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "disk_fault/disk_fault.hpp"
#include "shell/settings_cmds.hpp"
#include "shell_support.hpp"

namespace {

using morvik_lib::config::Config;
using morvik_lib::config::HourMinute;
using shell_support::read_file;
using shell_support::write_file;
namespace config = morvik_lib::config;
namespace fs = std::filesystem;

// Compared byte for byte, so the order of the keys, the two-space indent, the written nulls and
// the missing final line break are all part of the form. A new field with a default that is
// written has to be added here.
const char* k_default_pretty = R"({
  "backend": "lmStudio",
  "endpoint": "http://localhost:1234",
  "model": "",
  "hotkey": {
    "mods": [
      "ctrl",
      "alt"
    ],
    "code": "Space"
  },
  "launchAtLogin": true,
  "language": "auto",
  "theme": "system",
  "onboarded": false,
  "version": 2,
  "lastSource": null,
  "whatsappSelfName": null,
  "reminder": {
    "enabled": false,
    "time": "17:30"
  },
  "reminderHotkey": {
    "mods": [
      "super",
      "alt"
    ],
    "code": "KeyR"
  },
  "simulatorMode": false
})";

TEST(ConfigForms, DefaultRecordPrettyAndCompact) {
    auto pretty = config::render_pretty(Config{});
    ASSERT_TRUE(pretty) << pretty.error();
    EXPECT_EQ(*pretty, k_default_pretty);
    EXPECT_EQ(std::ranges::count(*pretty, '\n'), 30); // 31 lines, no final line break
    // Pins the compact form by its length. A change in spacing or an added key shows here even
    // when the text still parses.
    EXPECT_EQ(config::to_json(Config{}).dump().size(), 366u);
    // The round trip shows that nothing in a default record is lost or refused by the parser.
    auto back = config::parse_file_text(*pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, Config{});
}

// Written only when set: a record without it is the file it always was.
TEST(ConfigForms, TrustedServerUidIsWrittenOnlyWhenSet) {
    Config c;
    EXPECT_FALSE(config::to_json(c).contains("trustedServerUid"));
    c.trusted_server_uid = 65534;
    auto pretty = config::render_pretty(c);
    ASSERT_TRUE(pretty) << pretty.error();
    // The key goes last, after simulatorMode, so a record that has it differs from the default
    // only at its end.
    EXPECT_TRUE(pretty->ends_with("\"simulatorMode\": false,\n  \"trustedServerUid\": 65534\n}"))
        << *pretty;
    EXPECT_EQ(config::parse_file_text(*pretty), c);
}

TEST(ConfigForms, TextThatIsNotUtf8CannotBeRendered) {
    Config c;
    // Neither byte can occur in UTF-8, so the record cannot be written as JSON and rendering
    // returns an error instead of text.
    c.model = "\xff\xfe";
    EXPECT_FALSE(config::render_pretty(c));
}

struct ReadCase {
    const char* name;
    const char* text;
    // Looks at the parsed record. An empty function is false as a condition, which is how the loop
    // knows that the text must be refused.
    std::function<void(const Config&)> check; // empty: the text must be refused
};

TEST(ConfigReadingRules, Table) {
    // Unknown keys are skipped, so "Theme" with a 5 does no harm while "theme" with "Dark" is
    // refused. A missing version reads as 1 though a new record has 2. 4294967295 is the largest
    // version that fits 32 bits, and one more is refused. Values of the right type but out of
    // range, such as the time "99", pass here because judging them is the task of the checks that
    // run before a write.
    const std::vector<ReadCase> cases = {
        {"empty object takes missing-key values", "{}",
         [](const Config& c) {
             Config expected;
             expected.version = 1;
             EXPECT_EQ(c, expected);
         }},
        {"unknown keys are skipped whatever they hold",
         R"({"extra":{"a":[1,2]},"Theme":5,"version":2})",
         [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        {"every key read",
         R"({"backend":"nineRouter","endpoint":"http://127.0.0.1:20128","model":"m",
            "hotkey":{"mods":[],"code":"F5","x":1},"launchAtLogin":false,"language":"vi","theme":"dark",
            "onboarded":true,"version":4294967295,"lastSource":"zalo","whatsappSelfName":"Me",
            "reminder":{"enabled":true},"reminderHotkey":{"mods":["shift"],"code":"KeyQ"},"simulatorMode":true})",
         [](const Config& c) {
             EXPECT_EQ(c.backend, config::Backend::nine_router);
             EXPECT_EQ(c.hotkey, (config::Hotkey{{}, "F5"}));
             EXPECT_EQ(c.theme, config::Theme::dark);
             EXPECT_EQ(c.version, 4294967295u);
             EXPECT_EQ(c.last_source, "zalo");
             EXPECT_EQ(c.whatsapp_self_name, "Me");
             EXPECT_EQ(c.reminder, (config::ReminderConfig{true, "17:30"}));
             EXPECT_EQ(c.reminder_hotkey, (config::Hotkey{{"shift"}, "KeyQ"}));
             EXPECT_TRUE(c.onboarded && c.simulator_mode && !c.launch_at_login);
         }},
        {"nulls of the optional strings",
         R"({"lastSource":null,"whatsappSelfName":null,"version":0})",
         [](const Config& c) {
             EXPECT_FALSE(c.last_source);
             EXPECT_EQ(c.version, 0u);
         }},
        {"out-of-range values are read unchanged",
         R"({"endpoint":"http://127.0.0.2","reminder":{"time":"99"}})",
         [](const Config& c) {
             EXPECT_EQ(c.endpoint, "http://127.0.0.2");
             EXPECT_EQ(c.reminder.time, "99");
         }},
        {"a trusted server uid", R"({"trustedServerUid":65534})",
         [](const Config& c) { EXPECT_EQ(c.trusted_server_uid, 65534u); }},
        {"a trusted server uid of null", R"({"trustedServerUid":null})",
         [](const Config& c) { EXPECT_EQ(c.trusted_server_uid, std::nullopt); }},
        {"trusted server uid negative", R"({"trustedServerUid":-1})", {}},
        {"trusted server uid as text", R"({"trustedServerUid":"65534"})", {}},
        {"trusted server uid as a float", R"({"trustedServerUid":1000.0})", {}},
        {"theme with a capital", R"({"theme":"Dark"})", {}},
        {"model null", R"({"model":null})", {}},
        {"hotkey without code", R"({"hotkey":{"mods":["ctrl"]}})", {}},
        {"hotkey mods not strings", R"({"hotkey":{"mods":[1],"code":"KeyA"}})", {}},
        {"repeated top-level key", R"({"model":"a","model":"b"})", {}},
        {"repeated nested key", R"({"reminder":{"time":"1:00","time":"2:00"}})", {}},
        {"version written as a float", R"({"version":2.0})", {}},
        {"version with an exponent", R"({"version":2e0})", {}},
        {"negative version", R"({"version":-1})", {}},
        {"version past 32 bits", R"({"version":4294967296})", {}},
        {"version past 64 bits", R"({"version":99999999999999999999999})", {}},
        {"version as text", R"({"version":"2"})", {}},
        {"boolean as number", R"({"onboarded":1})", {}},
        {"not an object", R"([1,2])", {}},
        {"trailing text", R"({} x)", {}},
        {"not JSON", R"({"model":)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = config::parse_file_text(c.text);
        // An accepted text goes on to its own check. For a refused one any error will do; the
        // wording of refusals is tested on files further down.
        if (c.check) {
            ASSERT_TRUE(read) << read.error();
            c.check(*read);
        } else {
            EXPECT_FALSE(read);
        }
    }
}

TEST(ConfigChecks, IsLocalhost) {
    // Outer spaces and letter case are ignored and the scheme may be left out, but the host must
    // be exactly localhost or 127.0.0.1. A longer name that merely starts that way is refused, as
    // is an address with a user part, where the real host follows the @. The IPv6 loopback address
    // is not accepted either.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"  HTTP://LocalHost:11434/v1/models  ", true},
        {"localhost", true},
        {"127.0.0.1:8080", true},
        {"https://localhost", true},
        {"localhost:1234", true},
        {"http://user@localhost:1234", false},
        {"http://[::1]:1234", false},
        {"http://localhostx", false},
        {"", false},
        {"http://127.0.0.2:1234", false},
        {"ftp://localhost", false},
        {"http://localhost:1@evil.example/", false},
        {"http://localhost\\@evil.example/", false},
        {"http://localhost.evil.example", false},
    };
    for (const auto& [endpoint, expected] : cases) {
        EXPECT_EQ(config::is_localhost(endpoint), expected) << endpoint;
    }
}

TEST(ConfigChecks, EndpointWithControlCharactersOrInnerBlanksIsRefused) {
    // Spaces around the address are allowed, but a tab in front or a line feed at the end is not.
    // Trimming must therefore not swallow control characters before they have been looked for.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:1234", true},
        {"  http://localhost:1234  ", true},
        {"http://127.0.0.1:1234\r\nHost: 127.0.0.2", false},
        {"http://localhost:1234/v1\n", false},
        {"http://localhost:1234/\x7f", false},
        {"\thttp://localhost:1234", false},
        {"http://localhost:1234 /v1", false},
    };
    for (const auto& [endpoint, accepted] : cases) {
        Config c;
        c.endpoint = endpoint;
        auto checked = config::check(c);
        // Prints the endpoint with its control characters escaped, so a failing case can be told
        // from the others.
        EXPECT_EQ(checked.has_value(), accepted) << testing::PrintToString(endpoint);
        // The message is compared only when there is an error to read, and it must quote the
        // endpoint as given, without trimming.
        if (!accepted && !checked) {
            EXPECT_EQ(checked.error(), "endpoint must be localhost: " + endpoint);
        }
    }
}

TEST(ConfigChecks, ParseHhmm) {
    // The text is two numbers around one colon. Leading zeros and a single plus sign are allowed,
    // so "007:030" is 7:30, but blanks, a second plus or an empty part are not. Hours end at 23
    // and minutes at 59, so "23:59" passes while "24:00" and "23:60" do not.
    const std::vector<std::pair<const char*, std::optional<HourMinute>>> cases = {
        {"17:30", HourMinute{17, 30}},  {"7:05", HourMinute{7, 5}},    {"07:5", HourMinute{7, 5}},
        {"007:030", HourMinute{7, 30}}, {"+7:+5", HourMinute{7, 5}},   {"9:5", HourMinute{9, 5}},
        {"0:0", HourMinute{0, 0}},      {"23:59", HourMinute{23, 59}}, {"24:00", std::nullopt},
        {"23:60", std::nullopt},        {"7.30", std::nullopt},        {"7:30:00", std::nullopt},
        {":30", std::nullopt},          {"7:", std::nullopt},          {" 7:30", std::nullopt},
        {"7:30 ", std::nullopt},        {"256:00", std::nullopt},      {"-1:00", std::nullopt},
        {"+:30", std::nullopt},         {"++7:30", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(config::parse_hhmm(text), expected) << text;
}

// The order of the members matters: the home folder is made before the app and outlives it, as
// members are destroyed in reverse.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { morvik_lib::logbuf::install(); }

    // Counts only entries logged since this fixture was made, so a warning from an earlier test
    // cannot satisfy it. The level and the target must match as well as the beginning of the text.
    bool warned(const std::string& start) const {
        for (const auto& e : morvik_lib::logbuf::get_logs_since(m_seq_before)) {
            if (e.msg.starts_with(start) && e.level == "WARN" && e.target == "morvik_lib::config")
                return true;
        }
        return false;
    }
    fs::path path() const { return m_home.file("config.json"); }

    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
    // Set while the fixture is constructed, which is before SetUp and before the test's own steps.
    // An empty log counts from 0.
    std::uint64_t m_seq_before =
        morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
    // Loading must not write the defaults out; the file appears with the first setter or save.
    EXPECT_EQ(config::load(m_app.handle()), Config{});
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ConfigFile, VersionOneUpgradedAndWrittenBack) {
    write_file(path(), R"({"model":"m","unknown":1,"version":1})");
    auto c = config::load(m_app.handle());
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.model, "m");
    // The file is read straight from disk, so this proves that the load itself wrote the upgrade.
    // The unknown key is gone because the whole record is written again from its known fields.
    auto stored = config::parse_file_text(read_file(path()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c);
    EXPECT_EQ(read_file(path()).find("unknown"), std::string::npos);
}

// A file that never said its version is read as the current one and left as it is, whatever
// else it holds, until a save writes the whole record.
TEST_F(ConfigFile, AFileWithoutVersionIsNotRewrittenByTheLoad) {
    const std::string text = R"({"model":"m","unknown":[1,2,3]})";
    write_file(path(), text);
    // Loads twice, so that a rewrite by the first load would be seen by the second and by the
    // comparison of the text at the end.
    for (int k = 0; k < 2; ++k) {
        auto c = config::load(m_app.handle());
        EXPECT_EQ(c.version, 2u);
        EXPECT_EQ(c.model, "m");
    }
    EXPECT_EQ(read_file(path()), text);
}

TEST_F(ConfigFile, LaterVersionIsNeverRewritten) {
    const std::string text = R"({"version": 7})";
    write_file(path(), text);
    // 7 is above the current 2. Writing such a record back would drop whatever keys a newer
    // program had put in it, so the text must stay as it is.
    EXPECT_EQ(config::load(m_app.handle()).version, 7u);
    EXPECT_EQ(read_file(path()), text);
}

TEST_F(ConfigFile, RefusedFileWarnsKeepsFileAndIsCopiedAsideBeforeOverwrite) {
    const std::string text = R"({"theme":"Dark"})";
    write_file(path(), text);
    EXPECT_EQ(config::load(m_app.handle()), Config{});
    EXPECT_TRUE(warned("config corrupted ("));
    // The load only reports the problem. The refused text stays in place until something is saved.
    EXPECT_EQ(read_file(path()), text);

    Config saved;
    saved.model = "mine";
    {
        // The write runs under the config lock, and the block releases it before the next load.
        std::lock_guard lock(config::config_lock());
        ASSERT_TRUE(config::write_config_file(path(), saved));
    }
    EXPECT_EQ(read_file(m_home.file("config.json.corrupt")), text);
    EXPECT_EQ(config::load(m_app.handle()).model, "mine");
    // The record of the unreadable file has to go once a usable one is loaded, or the setters
    // would go on refusing.
    EXPECT_EQ(config::unreadable_file(m_app.handle()), std::nullopt);
}

// Every kind of file that is there and cannot be used gives the defaults and is said: noted
// with its reason, logged once. No write the user did not ask for (the popup's chosen app, the
// WhatsApp name, the version's upgrade) goes over it; the first save keeps it whole beside
// the new file.
TEST_F(ConfigFile, EveryKindOfUnreadableFileIsSaidAndKeptUntilASave) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason; // a part of it
    };
    // Each reason is only a part of the full text. In the JSON case the closing brace stands where
    // the value should be, at column 11. The last record is correct JSON, but its model alone has
    // as many bytes as the cap, so the whole is over it.
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
         "Is a directory"},
        {"a link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links"},
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink("moved.json", p); },
         "a link to a missing file"},
        {"text that is not UTF-8", [](const fs::path& p) { write_file(p, "{\"model\":\"\xff\"}"); },
         "not UTF-8 text"},
        {"text that is not JSON", [](const fs::path& p) { write_file(p, "{\"model\": }"); },
         "parse error at line 1, column 11"},
        {"a record over the cap",
         [](const fs::path& p) {
             write_file(p, R"({"version":2,"model":")" +
                               std::string(config::k_max_file_bytes, 'm') + "\"}");
         },
         "over the size cap ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home.dir());
        // The folder must be there before the planting, since neither a FIFO nor a link can be
        // made in a missing one.
        fs::create_directories(m_home.dir());
        c.plant(path());
        const auto seq =
            morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
        // Noted before anything else happens, to show later that the entry was first left alone
        // and then moved aside as the same kind of thing.
        const auto kind = fs::symlink_status(path()).type();
        // Three loads for the one warning counted below: repeated reads of an unchanged bad file
        // stay quiet.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(config::load(m_app.handle()), Config{});
        auto problem = config::unreadable_file(m_app.handle());
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->path, path());
        EXPECT_NE(problem->reason.find(c.reason), std::string::npos) << problem->reason;
        std::size_t warnings = 0;
        for (const auto& e : morvik_lib::logbuf::get_logs_since(seq)) {
            // Adds one for each entry that has both the opening words and the reason recorded for
            // this file.
            warnings += e.msg.starts_with("config corrupted (") &&
                        e.msg.find(problem->reason) != std::string::npos;
        }
        EXPECT_EQ(warnings, 1u);

        // The setter has to refuse: it would otherwise start from the defaults and replace the
        // user's file with them. Its error names the file and gives the same reason as the record.
        auto shown = morvik_lib::set_last_source(m_app.handle(), "zalo");
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), "settings file unreadable (" + path().string() + ": " +
                                     problem->reason + "); nothing written until a save");
        EXPECT_FALSE(config::set_whatsapp_self_name(m_app.handle(), "Me"));
        EXPECT_EQ(fs::symlink_status(path()).type(), kind);
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_home.file("config.json.corrupt"))));
        EXPECT_TRUE(config::unreadable_file(m_app.handle()));

        // This is the write that the user asked for, so it may replace the file. The old entry
        // must then be found under the copy's name with its kind unchanged.
        Config saved;
        saved.model = "mine";
        {
            std::lock_guard lock(config::config_lock());
            ASSERT_TRUE(config::write_config_file(path(), saved));
        }
        EXPECT_EQ(fs::symlink_status(m_home.file("config.json.corrupt")).type(), kind);
        EXPECT_EQ(config::load(m_app.handle()).model, "mine");
        EXPECT_EQ(config::unreadable_file(m_app.handle()), std::nullopt);
    }
}

TEST_F(ConfigFile, AnUnreadableFileIsReportedOnceUntilItChanges) {
    // Counts from the start of the test, so the numbers in the steps are running totals and not
    // counts for each step.
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& e : morvik_lib::logbuf::get_logs_since(m_seq_before))
            n += e.msg.starts_with("config corrupted (");
        return n;
    };
    struct Step {
        std::string text;
        std::size_t loads;
        std::size_t warned_after;
    };
    // The totals go 1, 2, 2, 3. The last step repeats the first text and is still reported,
    // because a readable file came in between and ended the earlier problem.
    const std::vector<Step> steps = {
        {R"({"theme":"Dark"})", 3, 1},   // every read of one file after the first is quiet
        {R"({"theme":"Darker"})", 2, 2}, // another unreadable content is reported
        {R"({"theme":"dark"})", 1, 2},   // a readable file says nothing
        {R"({"theme":"Dark"})", 2, 3},   // the first content again: the file changed since
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        write_file(path(), step.text);
        for (std::size_t i = 0; i < step.loads; ++i)
            (void)config::load(m_app.handle());
        EXPECT_EQ(warnings(), step.warned_after);
    }
    // A setter's read of the same refused file stays quiet too (and writes nothing); the next
    // start reports it again.
    write_file(path(), R"({"theme":"Dark"})");
    (void)config::load(m_app.handle());
    // The file was just rewritten with the same bytes and loaded again without a new warning, so
    // rewriting alone does not count as a change. The setter's own read must not add one either.
    ASSERT_FALSE(morvik_lib::set_last_source(m_app.handle(), "zalo"));
    EXPECT_EQ(warnings(), 3u);
    write_file(path(), R"({"theme":"Dark"})");
    // A second app has reported nothing yet, so what was already said belongs to the app and not
    // to the process. Its two loads add one warning and bring the total from 3 to 4.
    shell_support::HeadlessApp next;
    (void)config::load(next.handle());
    (void)config::load(next.handle());
    EXPECT_EQ(warnings(), 4u);
}

TEST_F(ConfigFile, EveryRefusalNamesTheLineAndColumnOfItsKeyOrValue) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\n  \"model\": null\n}", "model: expected a string at line 2, column 12"},
        {R"({"theme": "Dark"})",
         R"(theme: expected one of "system", "light", "dark" at line 1, column 11)"},
        {R"({"hotkey": {"mods": []}})", "hotkey.code: expected a string at line 1, column 12"},
        {R"({"reminder": {"enabled": "yes"}})",
         "reminder.enabled: expected true or false at line 1, column 26"},
        {"[]", "settings: expected an object at line 1, column 1"},
        {"{\"model\": \"a\",\n \"model\": \"b\"}",
         R"(invalid JSON: duplicate key "model" at line 2, column 2)"},
        {"{\"model\": }", "parse error at line 1, column 11"},
        {"{}\0{\"model\": \"x\"}"s, "at line 1, column 3: only white space may follow the value"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        write_file(path(), text);
        const auto seq =
            morvik_lib::logbuf::get_logs().empty() ? 0 : morvik_lib::logbuf::get_logs().back().seq;
        EXPECT_EQ(config::load(m_app.handle()), Config{});
        std::vector<std::string> warnings;
        for (const auto& e : morvik_lib::logbuf::get_logs_since(seq))
            warnings.push_back(e.msg);
        // All new entries are collected, whatever they say, so this also shows that the load logs
        // nothing besides the one warning.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("config corrupted (")) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("); resetting to defaults")) << warnings[0];
        EXPECT_NE(warnings[0].find(fault), std::string::npos) << warnings[0];
        EXPECT_EQ(read_file(path()), text);
    }
}

TEST_F(ConfigFile, TrailingBytesAfterARecordAreKeptAsideBeforeTheNextWrite) {
    using namespace std::string_literals;
    // The suffix keeps the zero byte and what follows it in the string. Without it the file would
    // hold just the first record, which is correct by itself.
    const std::string text = "{\"model\":\"m\",\"version\":2}\0{\"model\":\"hidden\"}"s;
    write_file(path(), text);
    // The part before the zero byte would give the model "m". Getting the defaults shows that the
    // bytes after it caused the whole file to be refused.
    EXPECT_EQ(config::load(m_app.handle()), Config{});
    {
        std::lock_guard lock(config::config_lock());
        ASSERT_TRUE(config::write_config_file(path(), Config{}));
    }
    EXPECT_EQ(read_file(m_home.file("config.json.corrupt")), text);
    // The setter works again because the save replaced the refused file with a readable one.
    ASSERT_TRUE(morvik_lib::set_last_source(m_app.handle(), "sim"));
    EXPECT_EQ(config::load(m_app.handle()).last_source, "sim");
}

// A settings file put back between a change's read and its rename: the change is made again
// on the file put back; the user's own save keeps it as a copy instead, and says so.
TEST_F(ConfigFile, AFileRestoredDuringASaveIsNotLost) {
    // These hooks are held by the app and are called from inside a save, which lets the test act
    // at a moment it could not otherwise reach.
    auto hooks = m_app.handle().state<morvik_lib::atomic_file::DiskHooks>();
    ASSERT_TRUE(hooks);
    Config stored;
    stored.model = "before";
    {
        std::lock_guard lock(config::config_lock());
        ASSERT_TRUE(config::write_config_file(path(), stored));
    }
    ASSERT_EQ(config::load(m_app.handle()).model, "before");
    Config restored;
    restored.model = "restored, longer";
    int restores = 0;
    // Runs before every commit but changes the file only the first time. If it did so each time,
    // the setter would never find the file as it had read it.
    hooks->before_commit = [&] {
        if (restores++ == 0) write_file(path(), *config::render_pretty(restored));
    };
    ASSERT_TRUE(morvik_lib::set_last_source(m_app.handle(), "sim"));
    // Two commits were tried: the first found the restored file and gave up, and the second
    // started again from that file and went through.
    EXPECT_EQ(restores, 2);
    auto now = config::load(m_app.handle());
    // The result has the restored model and the new source together, so the change was made again
    // on the restored record and not on the one read first.
    EXPECT_EQ(now.model, "restored, longer");
    EXPECT_EQ(now.last_source, "sim");
    EXPECT_FALSE(fs::exists(m_home.file("config.json.kept")));

    // Starting from 0 lets the hook put the file back once more, this time during the user's own
    // save.
    restores = 0;
    Config mine;
    mine.model = "the user's";
    ASSERT_TRUE(config::save_record(m_app.handle(), path(), mine));
    EXPECT_EQ(config::load(m_app.handle()).model, "the user's");
    // The save holds a complete record, so there is nothing to merge. The user's text wins and the
    // restored one is kept beside it.
    EXPECT_EQ(read_file(m_home.file("config.json.kept")), *config::render_pretty(restored));
    // The hook refers to local variables of this test, while the app that holds it lives on until
    // the fixture is destroyed.
    hooks->before_commit = nullptr;
}

// A settings file read half-written is read again after a settle before it is refused.
TEST_F(ConfigFile, AFileStillBeingWrittenIsReadAgain) {
    auto hooks = m_app.handle().state<morvik_lib::atomic_file::DiskHooks>();
    ASSERT_TRUE(hooks);
    Config whole;
    whole.model = "whole";
    const std::string text = *config::render_pretty(whole);
    // The first ten bytes end in the middle of the first key, so this text cannot be parsed.
    write_file(path(), text.substr(0, 10));
    int settles = 0;
    // Takes the place of the wait between the two reads and finishes the file during it, so the
    // test does not depend on timing.
    hooks->settle = [&] {
        ++settles;
        write_file(path(), text);
    };
    EXPECT_EQ(config::load(m_app.handle()).model, "whole");
    // One settle was enough, and the good second read leaves neither a warning nor a record of an
    // unreadable file.
    EXPECT_EQ(settles, 1);
    EXPECT_FALSE(warned("config corrupted ("));
    EXPECT_FALSE(config::unreadable_file(m_app.handle()));
    hooks->settle = [] {};
}

TEST_F(ConfigFile, SetLastSource) {
    // The source is matched with its letter case. An unknown one is refused before anything is
    // written, so no file appears.
    auto bad = morvik_lib::set_last_source(m_app.handle(), "Slack");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown source: Slack");
    EXPECT_FALSE(fs::exists(path()));

    ASSERT_TRUE(morvik_lib::set_last_source(m_app.handle(), "zalo"));
    // With no file to start from, the setter writes a full default record with just this field
    // changed.
    Config expected;
    expected.last_source = "zalo";
    EXPECT_EQ(read_file(path()), *config::render_pretty(expected));
}

TEST_F(ConfigFile, SettersCheckTheStoredRecordBeforeWriting) {
    const std::string text = R"({"version":2,"endpoint":"http://127.0.0.2:1234"})";
    write_file(path(), text);
    // The answer is about the stored endpoint, not the source given. A setter writes the whole
    // record, so a bad value that was already in the file stops it and the text stays as it was.
    auto r = morvik_lib::set_last_source(m_app.handle(), "slack");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "endpoint must be localhost: http://127.0.0.2:1234");
    EXPECT_EQ(read_file(path()), text);

    // The same check seen through the other setter and another field: 25 is past the last hour.
    write_file(path(), R"({"version":2,"reminder":{"time":"25:00"}})");
    r = config::set_whatsapp_self_name(m_app.handle(), "Me");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid reminder time: 25:00");
}

TEST_F(ConfigFile, WhatsappSelfNameIsTrimmedAndKeepsVersion) {
    write_file(path(), R"({"model":"m"})"); // version 1: the setter does not upgrade
    // The second name has an ideographic space in front and a no-break space behind, so trimming
    // must go beyond ASCII. A name of blanks alone is stored as none.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"  Anh Minh  ", "Anh Minh"},
        {"\xe3\x80\x80Me\xc2\xa0", "Me"},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt}};
    // The cases share one file. The blank name therefore also shows that a name stored earlier is
    // removed.
    for (const auto& [given, stored] : cases) {
        ASSERT_TRUE(config::set_whatsapp_self_name(m_app.handle(), given));
        auto c = config::parse_file_text(read_file(path()));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->whatsapp_self_name, stored);
        EXPECT_EQ(c->version, 1u);
    }
}

// A failed write removes its temporary file at once; the names of two in a row, which their
// errors give, number them in sequence.
TEST_F(ConfigFile, WritesLeaveNoTempFileAndNumberTempsInSequence) {
    // Held for the whole test, since each write here calls write_config_file directly.
    std::lock_guard lock(config::config_lock());
    ASSERT_TRUE(config::write_config_file(path(), Config{}));
    const auto only_the_file = [&] {
        for (const auto& entry : fs::directory_iterator(m_home.dir()))
            EXPECT_EQ(entry.path().filename(), "config.json");
    };
    only_the_file();
    std::vector<std::uint64_t> seqs;
    {
        // Even the compact default record is 366 bytes, so 16 let each write begin but not finish.
        shell_support::FileSizeLimit full(16); // the disk is full after 16 bytes
        for (int k = 0; k < 2; ++k) {
            auto failed = config::write_config_file(path(), Config{});
            ASSERT_FALSE(failed);
            // A temporary name is the file's name, ".tmp", the process id and a number. The prefix
            // stops at the last dot, so the rest of the message starts with that number and stoull
            // stops at the colon after it.
            const std::string prefix = "write config: " + m_home.dir().string() +
                                       "/config.json.tmp." + std::to_string(::getpid()) + ".";
            ASSERT_TRUE(failed.error().starts_with(prefix)) << failed.error();
            EXPECT_TRUE(failed.error().ends_with(": File too large")) << failed.error();
            seqs.push_back(std::stoull(failed.error().substr(prefix.size())));
        }
    }
    // The number goes up even when a write fails, so the second attempt does not use the first
    // one's name again.
    EXPECT_EQ(seqs[1], seqs[0] + 1);
    only_the_file();
    EXPECT_EQ(read_file(path()), *config::render_pretty(Config{}));
}

TEST(ConfigNoDir, NeitherVariableMeansNoConfigDir) {
    shell_support::HeadlessApp app;
    // Copied into a string, because the pointer from getenv need not stay usable once the variable
    // is removed.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // Both calls are made while the variables are unset and are judged only after HOME is back. A
    // failed assertion leaves the test at once and would otherwise leave later tests without it.
    auto r = morvik_lib::set_last_source(app.handle(), "sim");
    auto loaded = config::load(app.handle());
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no config dir: ")) << r.error();
    EXPECT_EQ(loaded, Config{});
}

// A settings file whose read fails is not taken for a broken one: the defaults are used, but
// nothing writes over it (not the window's save, not a setter), each says why, and it is read
// again at the next load.
TEST_F(ConfigFile, AFileThatCannotBeReadIsNotSavedOver) {
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    Config mine;
    mine.model = "mine";
    write_file(path(), *config::render_pretty(mine));
    const std::string before = read_file(path());
    // Taken while the file is still readable. During the fault the content cannot be compared, so
    // an equal stamp is what shows that nothing was written.
    const auto stamp = morvik_lib::atomic_file::stamp_of(path()).value();
    disk_fault::set({.name = "config.json", .read_errno = EIO});
    EXPECT_EQ(config::load(m_app.handle()), Config{});
    EXPECT_TRUE(warned("cannot read the settings file ("));
    auto problem = config::unreadable_file(m_app.handle());
    ASSERT_TRUE(problem);
    // Marks a file whose content is unknown. This is what separates it from a refused file, which
    // the user's save may move aside and replace.
    EXPECT_TRUE(problem->not_read);
    EXPECT_EQ(problem->reason, "Input/output error");
    Config edited;
    edited.model = "from the window";
    struct Case {
        const char* name;
        // Gives the two ways of saving one result type, so the loop can treat them alike.
        std::function<morvik_lib::Result<void>()> save;
        bool says_kind; // the setters answer a text alone
    };
    const std::vector<Case> cases = {
        {"the window's save",
         [&] {
             std::lock_guard lock(config::config_lock());
             return config::save_record(m_app.handle(), path(), edited);
         },
         true},
        {"the last source",
         [&]() -> morvik_lib::Result<void> {
             // This setter has its own error type, so its text alone is carried over; the kind is
             // checked only for the window's save.
             auto r = config::store_last_source(m_app.handle(), "zalo");
             if (!r) return std::unexpected(r.error());
             return {};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.save();
        ASSERT_FALSE(r);
        if (c.says_kind) {
            EXPECT_EQ(r.error().kind, morvik_lib::ErrorKind::not_loaded) << r.error();
        }
        EXPECT_NE(r.error().text.find("Input/output error"), std::string::npos) << r.error();
        EXPECT_EQ(morvik_lib::atomic_file::stamp_of(path()).value(), stamp);
    }
    disk_fault::clear();
    EXPECT_EQ(read_file(path()), before);
    // The full record comes back once the fault has gone, so the failed read was not remembered as
    // the state of the file.
    EXPECT_EQ(config::load(m_app.handle()), mine);
    EXPECT_FALSE(config::unreadable_file(m_app.handle()));
    EXPECT_FALSE(fs::exists(m_home.file("config.json.corrupt")));
}

// A settings file linked in by a dotfiles manager stays a link: every save writes the file it
// leads to, in that file's own folder.
TEST_F(ConfigFile, ALinkedSettingsFileIsWrittenThroughItsLink) {
    const fs::path real = m_home.root() / "dotfiles" / "morvik-config.json";
    // The real file lies in another folder than the link, so a write placed beside the link would
    // show up in the wrong one.
    write_file(real, *config::render_pretty(Config{}));
    fs::create_directories(m_home.dir());
    fs::create_symlink(real, path());
    // The setter writes through the link first and the full save does so below, so both ways of
    // writing are covered.
    ASSERT_TRUE(config::store_last_source(m_app.handle(), "zalo"));
    Config edited = config::load(m_app.handle());
    EXPECT_EQ(edited.last_source, "zalo");
    edited.model = "from the window";
    {
        std::lock_guard lock(config::config_lock());
        ASSERT_TRUE(config::save_record(m_app.handle(), path(), edited));
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
    EXPECT_EQ(read_file(real), *config::render_pretty(edited));
    // One entry in each folder: the link here and the real file in the other. A temporary file or
    // a copy left by either save would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_home.dir()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()),
              1);
}

} // namespace
