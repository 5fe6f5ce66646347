// The WhatsApp reader against simulated desktops.
#include "conversations/whatsapp/whatsapp_reader.hpp"

#include <gtest/gtest.h>

#include "conversations/ax.hpp"
#include "platform/events.hpp"
#include "read_rows.hpp"
#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

namespace wr = morvik_lib::whatsapp_reader;
using framework::Json;
using morvik_lib::channel::ConversationKind;
using morvik_lib::channel::ConversationRead;
using morvik_lib::channel::Coverage;
using morvik_lib::channel::Scope;
using scene_support::at_id;

using read_rows::Row;
using read_rows::rows;

// Reads whole conversations from simulated WhatsApp desktops and checks messages, title, kind,
// scope, coverage and note together. These five rows, as author, time, text and own, are what the
// unpatched chat fixture yields, and several tests compare against them or pick from them by
// index. A test loads a desktop, patches it, then reads; the reader looks for permission, then the
// process, then the window's rows, and where it stops decides the note. Missing permission, a
// missing process and an unusable screen are notes in a successful read, while an application
// element that cannot be created is an error.
const std::vector<Row> k_chat = {
    {"Lan Pham", "6:02 PM", "Hi Minh! Dinner at 7:30", false},
    {"You", "6:05 PM", "Yes, at the usual place?", true},
    {"Lan Pham", "6:06 PM", "[media]", false},
    {"You", "6:09 PM", "Booked it", true},
    {"Lan Pham", "6:11 PM", "Mai and Duc are coming too", false},
};

class WhatsAppReader : public scene_support::SceneTest {
protected:
    ConversationRead read(Scope scope) {
        auto result = wr::read_whatsapp(scope);
        // A failed read is recorded here and an empty one returned, so the test goes on and its
        // later checks fail too instead of reading a missing value.
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : ConversationRead{};
    }
    // Whatever the read found, nothing was written to WhatsApp.
    void expect_no_writes() const {
        // Waiting counts as well: a read neither changes WhatsApp nor pauses for it.
        EXPECT_TRUE(since_mark({"set", "action", "clipboardWrite", "sleep"}).empty());
    }
};

TEST_F(WhatsAppReader, DirectConversation) {
    load_fixture("whatsapp_chat.json");
    // Both scopes run on one load, so the second read also shows that the first left nothing
    // behind.
    for (Scope scope : {Scope::Auto, Scope::Entire}) {
        const auto r = read(scope);
        EXPECT_EQ(rows(r), k_chat);
        EXPECT_TRUE(r.trusted);
        EXPECT_EQ(r.pid, 300);
        EXPECT_EQ(r.conversation, "Lan Pham") << "the longest header label inside the container's";
        EXPECT_EQ(r.kind, ConversationKind::Dm);
        // Auto is resolved, not echoed: the result names the scope that was really read.
        EXPECT_EQ(r.scope, Scope::Entire);
        EXPECT_EQ(r.note, "");
        // The last field is the total, which stays unset for a full read because nothing on the
        // screen states how many messages there are.
        EXPECT_EQ(r.coverage, (Coverage{true, 5, std::nullopt}));
        EXPECT_EQ(r.current_user, std::nullopt);
    }
    expect_no_writes();
}

TEST_F(WhatsAppReader, LoopingTreesReadAsWithoutTheLoop) {
    // Each entry adds a group under the parent whose children point back at elements already in
    // the tree, the parent itself among them. "win" twice also covers a repeated child.
    const struct {
        std::string parent;
        std::vector<std::string> targets;
    } loops[] = {
        {"win", {"win", "win"}},
        {"msgs", {"msgs", "r1", "win"}},
    };
    for (const auto& loop : loops) {
        // The baseline has the same extra group without children, so the cost of that one element
        // is in both counts and cannot hide a difference.
        load_fixture("whatsapp_chat.json",
                     [&](Json& s) { scene_support::add_group_of(s, loop.parent, {}); });
        const ConversationRead plain = read(Scope::Auto);
        const auto plain_trips = m_desk->round_trips();
        ASSERT_EQ(rows(plain), k_chat) << loop.parent;
        load_fixture("whatsapp_chat.json",
                     [&](Json& s) { scene_support::add_group_of(s, loop.parent, loop.targets); });
        EXPECT_EQ(read(Scope::Auto), plain) << loop.parent;
        // Equal round trips show that elements met again are not queried a second time; equal
        // messages alone would not tell.
        EXPECT_EQ(m_desk->round_trips(), plain_trips) << loop.parent;
    }
}

TEST_F(WhatsAppReader, GroupConversation) {
    load_fixture("whatsapp_group.json");
    const auto r = read(Scope::Auto);
    // The numeric sender is compacted to its plus and digits, and the day word stays part of the
    // time.
    EXPECT_EQ(rows(r), (std::vector<Row>{{"Bob", "9:05", "Hi all, are we on?", false},
                                         {"+442079460958", "Yesterday 9:06", "[media]", false},
                                         {"You", "9:07", "On my way", true},
                                         {"~Carol", "9:08", "[ephemeral message]", false}}));
    // No button label lies inside the container's, so any role may give the title; the group
    // call button wins over the direct one.
    EXPECT_EQ(r.conversation, "Family");
    EXPECT_EQ(r.kind, ConversationKind::Group);
}

TEST_F(WhatsAppReader, TitleAndKindNeedTheirLabels) {
    load_fixture("whatsapp_chat.json", [](Json& s) {
        // Emptying the header takes away the title label and the call buttons in one go, and
        // emptying the chat list removes the other places a title might come from.
        at_id(s, "header")["children"] = Json::array();
        at_id(s, "chat-list")["children"] = Json::array();
        // The added label has the container's own wording. It must neither become the title nor
        // count as a message, so five messages remain.
        at_id(s, "msgs")["children"].push_back(
            {{"role", "AXStaticText"}, {"description", "Messages in chat with Lan Pham"}});
    });
    const auto r = read(Scope::Entire);
    EXPECT_EQ(r.conversation, std::nullopt) << "a label equal to the container's does not count";
    EXPECT_EQ(r.kind, std::nullopt);
    EXPECT_EQ(r.messages.size(), 5u);
}

TEST_F(WhatsAppReader, SelectedRowsAgainstTheCounter) {
    struct Case {
        std::optional<std::string> counter;
        std::optional<std::uint64_t> total;
        std::string note;
    };
    // The total is never lower than the rows read. "+2 Selected" with three selected rows gives 3,
    // so nothing seems to be missing and the note stays empty; "5 selected" gives 5 and the note
    // asks for the other two. The twenty-digit number exceeds 64 bits and is treated as no counter
    // at all.
    const std::vector<Case> cases = {
        {"\u200E5 selected", 5,
         "Read 3 of 5 selected messages \u2014 scroll WhatsApp to load the rest, then read again."},
        {"+2 Selected", 3, ""},
        {std::nullopt, std::nullopt, ""},
        // Not counters: no number, a word for a number, a number out of range.
        {"selected", std::nullopt, ""},
        {"five selected", std::nullopt, ""},
        {"99999999999999999999 selected", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        load_fixture("whatsapp_chat.json", [&](Json& s) {
            // Rows one, three and four are selected, which leaves a gap, so the read has to pick
            // by selection and not by range.
            for (const char* id : {"r1", "r3", "r4"})
                at_id(s, id)["with"]["selected"] = true;
            if (c.counter)
                at_id(s, "toolbar")["children"].push_back(
                    {{"role", "AXStaticText"}, {"description", *c.counter}});
        });
        const auto r = read(Scope::Selected);
        EXPECT_EQ(rows(r), (std::vector<Row>{k_chat[0], k_chat[2], k_chat[3]}))
            << c.counter.value_or("none");
        EXPECT_EQ(r.scope, Scope::Selected);
        EXPECT_EQ(r.coverage, (Coverage{true, 3, c.total})) << c.counter.value_or("none");
        EXPECT_EQ(r.note, c.note);
    }
}

TEST_F(WhatsAppReader, NothingSelectedReadsEverything) {
    // The toolbar claims four, but no row carries the selection. The rows decide: the read falls
    // back to everything, says so in the note, and leaves the counter out of the coverage.
    load_fixture("whatsapp_chat.json", [](Json& s) {
        at_id(s, "toolbar")["children"].push_back(
            {{"role", "AXStaticText"}, {"description", "4 selected"}});
    });
    const auto r = read(Scope::Selected);
    EXPECT_EQ(rows(r), k_chat);
    EXPECT_EQ(r.scope, Scope::Entire);
    EXPECT_EQ(r.note, wr::k_no_selection);
    EXPECT_EQ(r.coverage, (Coverage{true, 5, std::nullopt}));
}

TEST_F(WhatsAppReader, FullReadKeepsTheFirst300Rows) {
    load_fixture("whatsapp_chat.json", [](Json& s) {
        Json many = Json::array();
        // Fifty rows above the limit, numbered in order, so the ends show which side was cut: n0
        // to n299 stay and n300 to n349 are dropped.
        for (int i = 0; i < 350; ++i) {
            many.push_back({{"use", "wa.row"},
                            {"with",
                             {{"x", 380},
                              {"y", 170},
                              {"label", "message, n" + std::to_string(i) + ", 9:05, Read"}}}});
        }
        at_id(s, "msgs")["children"] = many;
    });
    const auto r = read(Scope::Entire);
    // The read stops the test here on a wrong count, since front and back below need a non-empty
    // list.
    ASSERT_EQ(r.messages.size(), 300u);
    EXPECT_EQ(r.messages.front().text, "n0");
    EXPECT_EQ(r.messages.back().text, "n299");
    EXPECT_EQ(r.coverage.read, 300u);
}

TEST_F(WhatsAppReader, UntrustedAndNotRunningAreNotes) {
    load_fixture("whatsapp_chat.json", [](Json& s) { s["trusted"] = false; });
    auto r = read(Scope::Selected);
    EXPECT_FALSE(r.trusted);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.note, morvik_lib::ax::k_permission_note);
    // The request was for the selection, yet a read that never reached the rows reports Entire.
    EXPECT_EQ(r.scope, Scope::Entire);
    EXPECT_EQ(r.coverage, (Coverage{true, 0, std::nullopt}));
    EXPECT_TRUE(since_mark({"pgrep", "createApp"}).empty()) << "WhatsApp is not looked for";

    // Only "WhatsApp.Root", no process, or a pid that names no process of its own.
    const std::vector<std::function<void(Json&)>> absent = {
        [](Json& s) {
            // The process name has to match whole; a longer name that merely begins with it is
            // another process.
            s["processes"] = Json::array({{{"pid", 300}, {"name", "WhatsApp.Root"}}});
        },
        [](Json& s) { s["processes"] = Json::array(); },
        [](Json& s) {
            s["pgrep"] = {{"overrides", {{"WhatsApp", {{"stdout", "0\n"}, {"exit", 0}}}}}};
        },
        [](Json& s) {
            s["pgrep"] = {{"overrides", {{"WhatsApp", {{"stdout", "-300\n"}, {"exit", 0}}}}}};
        },
        [](Json& s) {
            s["pgrep"] = {{"overrides", {{"WhatsApp", {{"stdout", "pid\n"}, {"exit", 0}}}}}};
        },
    };
    for (const auto& patch : absent) {
        load_fixture("whatsapp_chat.json", patch);
        r = read(Scope::Entire);
        EXPECT_TRUE(r.trusted);
        EXPECT_EQ(r.pid, 0);
        EXPECT_EQ(r.note, wr::k_not_running);
        EXPECT_TRUE(r.messages.empty());
        // No application element is made for a pid that was refused.
        EXPECT_TRUE(since_mark({"createApp"}).empty());
    }
    // The exit status is not looked at.
    load_fixture("whatsapp_chat.json", [](Json& s) {
        // Only the first line counts, with blanks and the carriage return trimmed and a leading
        // plus accepted: " +300\r" gives 300, and the 9 on the next line is ignored.
        s["pgrep"] = {{"overrides", {{"WhatsApp", {{"stdout", " +300\r\n9\n"}, {"exit", 1}}}}}};
    });
    EXPECT_EQ(wr::whatsapp_pid(), 300);
}

TEST_F(WhatsAppReader, ScreensWithoutAConversation) {
    load_fixture("whatsapp_chat.json",
                 [](Json& s) { at_id(s, "msgs")["children"] = Json::array(); });
    auto r = read(Scope::Entire);
    EXPECT_EQ(r.note, wr::k_no_messages);
    EXPECT_EQ(r.pid, 300);
    // Without rows the read ends before it looks for a title, although the header still has one.
    EXPECT_EQ(r.conversation, std::nullopt);
    EXPECT_EQ(r.kind, std::nullopt) << "the call buttons are not looked at";
    EXPECT_EQ(r.coverage, (Coverage{true, 0, std::nullopt}));

    load_fixture("whatsapp_chat.json", [](Json& s) {
        // Only the chat list is left in the window, so there is no message container at all. That
        // differs from an empty container above and gets a note of its own.
        at_id(s, "win")["children"] = Json::array({at_id(s, "chat-list")});
    });
    r = read(Scope::Selected);
    EXPECT_EQ(r.note, wr::k_unsupported_screen);
    EXPECT_EQ(r.scope, Scope::Entire);

    load_fixture("whatsapp_chat.json", [](Json& s) { s["apps"][0]["createFails"] = true; });
    auto failed = wr::read_whatsapp(Scope::Entire);
    // The test must stop if the read succeeded, because the next line takes the error out of it.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), wr::k_create_failed);
}

TEST_F(WhatsAppReader, WindowThatIsNoElementReadsTheApplication) {
    load_fixture("whatsapp_chat.json", [](Json& s) {
        // The attribute is there but holds a number. The search then starts at the application
        // element and still reaches the same rows.
        s["apps"][0]["focusedWindow"] = {{"value", 7}};
    });
    EXPECT_EQ(rows(read(Scope::Entire)), k_chat);
}

// The demo's chat list switches between the chat with Lan and the Family group.
TEST_F(WhatsAppReader, DemoChatListOpensEitherChat) {
    load(scene_support::read_json(std::string(MORVIK_SOURCE_DIR) + "/demo/desktop.json"));
    // ASSERT inside the lambda leaves only the lambda, not the test; a click that could not be
    // made shows up as a failure and the test goes on.
    const auto click = [](double x, double y) {
        auto source = platform::events::create_source();
        ASSERT_TRUE(source);
        // A click is a press and a release at the same point, in this order.
        for (auto kind : {platform::events::Mouse::left_down, platform::events::Mouse::left_up}) {
            auto event = source->mouse(kind, {x, y});
            ASSERT_TRUE(event);
            platform::events::post(*event);
        }
    };
    auto r = read(Scope::Entire);
    EXPECT_EQ(r.conversation, "Lan Pham");
    EXPECT_EQ(r.kind, ConversationKind::Dm);
    EXPECT_EQ(r.messages.size(), 4u);

    // Guards the pid that is dereferenced in the next statement.
    ASSERT_TRUE(wr::whatsapp_pid());
    morvik_lib::ax::set_bool_attr(*platform::ax::application(*wr::whatsapp_pid()), "AXFrontmost",
                                  true);
    // The two points are entries in the chat list: y 180 opens Family, y 120 goes back to Lan.
    click(300, 180);
    r = read(Scope::Entire);
    EXPECT_EQ(r.conversation, "Family");
    EXPECT_EQ(r.kind, ConversationKind::Group);
    EXPECT_EQ(r.messages.size(), 6u);
    click(300, 120);
    // Going back shows that the title follows the open chat and is not kept from an earlier read.
    EXPECT_EQ(read(Scope::Entire).conversation, "Lan Pham");
}

// The own name comes from the settings, read anew at each read.
TEST_F(WhatsAppReader, OwnMessagesCarryTheConfiguredName) {
    // Declared before the app so that it outlives it: locals are destroyed in reverse order. The
    // settings file is also written before the app starts.
    shell_support::TempConfigHome home;
    shell_support::write_file(
        home.file("config.json"),
        R"({"version":2,"onboarded":true,"whatsappSelfName":"  Minh Tran "})");
    shell_support::HeadlessApp app;
    ASSERT_EQ(app.start(), 0);
    load_fixture("whatsapp_chat.json");
    auto r = read(Scope::Entire);
    // The configured name is trimmed, and it is both the current user and the author of the own
    // rows, those at index 1 and 3.
    EXPECT_EQ(r.current_user, "Minh Tran");
    EXPECT_EQ(r.messages[1].author, "Minh Tran");
    EXPECT_EQ(r.messages[3].author, "Minh Tran");
    EXPECT_EQ(r.messages[0].author, "Lan Pham");

    // The app is not restarted, so the new name can only be seen if the settings are read again. A
    // blank one counts as unset and brings "You" back.
    shell_support::write_file(home.file("config.json"),
                              R"({"version":2,"onboarded":true,"whatsappSelfName":" "})");
    r = read(Scope::Entire);
    EXPECT_EQ(r.current_user, std::nullopt);
    EXPECT_EQ(r.messages[1].author, "You");
}

} // namespace
