/*
 * Pins down how reminder prompts are built, how model replies are read into drafts and item
 * changes, and how the full calls behave against a local fake server. The parsing tests feed reply
 * texts straight to the readers, often from tables of cases, and the detection ones also count the
 * log entries each reply leaves behind. The call tests go from a snapshot through the HTTP request
 * to the parsed result and the debug export on disk. Those tests share a fixture that points HOME
 * at a fresh folder, because the export finds its place through HOME. The log tests share a
 * process-wide buffer, so they keep a mark of what they have already read.
 */
#include "reminders/action_detect.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logbuf.hpp"
#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "reminders/reminder_export.hpp"

namespace {

namespace ad = morvik_lib::action_detect;
using morvik_lib::action_items::ActionItem;
using morvik_lib::action_items::Status;
using morvik_lib::deadline_resolve::Anchor;
using morvik_lib::reminder_loop::DetectedDraft;
using morvik_lib::reminder_loop::ItemChange;
using Kind = ItemChange::Kind;

// Sets just these four fields; whatever else the type has keeps its default.
ActionItem item(std::uint64_t id, std::string description, std::string deadline,
                Status status = Status::pending) {
    ActionItem i;
    i.id = id;
    i.description = std::move(description);
    i.deadline = std::move(deadline);
    i.status = status;
    return i;
}

// A text other than "done" or "cancelled" counts as pending.
Status status_of(const std::string& s) {
    return s == "done" ? Status::done : s == "cancelled" ? Status::cancelled : Status::pending;
}

// The fixture holds the messages built from the fixed texts outside this code.
TEST(ReminderPrompts, MessagesMatchTheFixedTextsByteForByte) {
    // The macro must expand to a string literal, since it is joined to the path at compile time.
    // Binary mode keeps line ends as stored, which a byte-for-byte comparison needs.
    std::ifstream file(MORVIK_FIXTURES_DIR "/prompts/reminder_expected.json", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    const auto cases = nlohmann::json::parse(text.str());
    // Without a fixed count, an emptied fixture would pass, as the loop below would run zero
    // times.
    ASSERT_EQ(cases.size(), 4u);
    for (const auto& c : cases) {
        std::vector<ActionItem> items;
        for (const auto& i : c["items"]) {
            // Ids follow the position in the list, from 1: size() is read before the push, so the
            // first item gets 0 + 1.
            items.push_back(
                item(items.size() + 1, i["description"], i["deadline"], status_of(i["status"])));
        }
        // The reconcile prompt takes no direct-message flag, so `dm` is read for the detect cases
        // alone.
        const auto built =
            c["kind"] == "detect"
                ? ad::build_detect_prompt(c["transcript"].get<std::string>(),
                                          c["own"].get<std::string>(), c["dm"].get<bool>(), items)
                : ad::build_reconcile_prompt(c["transcript"].get<std::string>(),
                                             c["own"].get<std::string>(), items);
        // Fatal on purpose: the loop below indexes two messages and would read past the end of a
        // shorter list.
        ASSERT_EQ(built.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(built[k].role, c["messages"][k]["role"].get<std::string>()) << c["name"];
            EXPECT_EQ(built[k].content, c["messages"][k]["content"].get<std::string>())
                << c["name"];
        }
    }
}

// Empty inputs show how each slot is filled when there is nothing to put in it.
TEST(ReminderPrompts, ShapeOfTheSlots) {
    // With an empty own name the text falls back to "the current user", and false for the
    // direct-message flag gives the group wording.
    const auto none = ad::build_detect_prompt("A: hi", "", false, {});
    EXPECT_TRUE(
        none[1].content.starts_with("You are the current user. This conversation is a group"));
    // An empty item list is still written, as `[]`, so the model sees that nothing is tracked yet.
    EXPECT_NE(none[1].content.find("[]\n\nConversation:\nA: hi\n\nOutput:"), std::string::npos);
    EXPECT_TRUE(none[1].content.ends_with("Output:"));
    // Without items the reconcile message stops right after its heading; no `[]` stands in for the
    // list here.
    const auto reconcile = ad::build_reconcile_prompt("A: hi", "Lan", {});
    EXPECT_TRUE(reconcile[1].content.ends_with("Tasks:\n"));
}

// Lets a test ask which log entries the last replies caused. The buffer outlives a single test, so
// entries are told apart by sequence number and not by clearing it.
class DetectReplies : public ::testing::Test {
protected:
    // The mark is taken after the buffer is installed, so entries left by earlier tests are not
    // counted in this one.
    void SetUp() override {
        morvik_lib::logbuf::install();
        m_seq = next_seq();
    }
    // Gives the number of the newest entry present, or 0 for an empty buffer. Passed to
    // get_logs_since, it leaves that entry out.
    static std::uint64_t next_seq() {
        const auto logs = morvik_lib::logbuf::get_logs();
        return logs.empty() ? 0 : logs.back().seq;
    }
    // Reading also moves the mark, so a second call in a row returns nothing. A test that skips
    // this after a noisy reply would find those entries in its next check. Entries are not
    // filtered by level: any message logged in between is counted.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& e : morvik_lib::logbuf::get_logs_since(m_seq))
            out.push_back(e.msg);
        m_seq = next_seq();
        return out;
    }
    // Newest entry already accounted for.
    std::uint64_t m_seq = 0;
};

// Keeps the order of the drafts, so comparisons with it check order as well as content.
std::vector<std::string> tasks(const std::vector<DetectedDraft>& drafts) {
    std::vector<std::string> out;
    for (const auto& d : drafts)
        out.push_back(d.description);
    return out;
}

// Each reply must give the expected number of drafts and either no log entry or exactly one with
// the expected beginning. A reply without tasks is quiet; one that looks like an array but cannot
// be read is not.
TEST_F(DetectReplies, TheArraySpanAndItsReadFailures) {
    const std::optional<Anchor> anchor = Anchor{10, 30};
    const std::string ok = R"([{"task": "Send slides", "deadline": "5pm", "from": "Minh"}])";
    const std::string parse_failed = "[reminder] detect JSON parse failed (line ";
    struct Case {
        std::string reply;
        std::size_t count;
        std::string warning; // the beginning of the one warning, or "" for none
    };
    // An element may be an object or a list of three in the order task, deadline, from. A fourth
    // entry makes the reply unreadable, while an unknown key in an object is ignored even when it
    // holds a nested value. A null `from` is accepted, but a number as the task is not.
    const std::vector<Case> cases = {
        {"Here you go:\n" + ok + "\nHope it helps", 1, ""},
        {"[]", 0, ""},
        {"nothing to do here", 0, ""},
        {"] before [", 0, parse_failed}, // an array begun and cut at once
        {"See [1]. " + ok, 1, ""},       // a footnote opens no array of elements
        {ok + " [done]", 1, ""},         // nor does the closing mark after it
        // The model's reasoning in its content is no answer, closed or cut by the end.
        {"<think>Maybe [1] or [2]?</think>\n" + ok, 1, ""},
        {ok + "\n<THINK>Or was it [done]", 1, ""},
        {"<think>" + ok, 0, "[reminder] detect reply holds no answer beside its reasoning"},
        {R"([{"task": "x", "deadline": "5pm", "from": null}])", 1, ""},
        {R"([{"task": "x", "task": "y", "deadline": "5pm"}])", 0, parse_failed}, // a key twice
        {R"([{"task": 5, "deadline": "5pm"}])", 0, parse_failed},
        {R"(["just a string"])", 0, parse_failed},
        {R"([["Send slides", "5pm", "Minh", "extra"]])", 0, parse_failed},
        {R"([["Send slides", "5pm", "Minh"]])", 1, ""},
        {R"([{"task": "Send slides", "deadline": "5pm", "extra": {"a": 1}}])", 1, ""},
        {R"([{"task": "Send slides", "deadline": "5pm",)"
         "\n"
         R"( ])",
         0, parse_failed},
    };
    for (const auto& c : cases) {
        const auto drafts = ad::parse_detect(c.reply, "Lan Anh", anchor);
        EXPECT_EQ(drafts.size(), c.count) << c.reply;
        // Taken once per case, which also moves the mark on for the next one.
        const auto logged = warnings();
        // Fatal, so that a surplus entry stops the table at the reply that caused it.
        ASSERT_EQ(logged.size(), c.warning.empty() ? 0u : 1u) << c.reply;
        if (!logged.empty()) {
            EXPECT_TRUE(logged[0].starts_with(c.warning)) << logged[0];
        }
    }
    ad::parse_detect("[\n  {\"task\": \"a\",\n   \"deadline\": 7}\n]", "", anchor);
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "[reminder] detect JSON parse failed (line 2, col 3, data); 0 items");
    // Four replies follow but three warnings are expected, because the third one can be read.
    ad::parse_detect("[{\"task\": \"a\"", "", anchor); // cut before a whole element
    ad::parse_detect("[{\"task\": \"a\" ]", "", anchor);
    ad::parse_detect("See [1]. [{\"task\": \"a\"}]", "", anchor); // read: no deadline, no task
    ad::parse_detect("[{\"task\": [\"a\"]", "", anchor);          // the array ends too soon
    const auto kinds = warnings();
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_TRUE(kinds[0].ends_with(", end of input); 0 items")) << kinds[0];
    // Column 15 is the closing bracket itself: `[{"task": "a" ` takes 14 characters, and the
    // reader wanted a comma or a brace next.
    EXPECT_EQ(kinds[1], "[reminder] detect JSON parse failed (line 1, col 15, syntax); 0 items");
    EXPECT_TRUE(kinds[2].ends_with(", end of input); 0 items")) << kinds[2];
}

// Answers that are nearly JSON, written apart from the reader: each keeps its tasks, and one
// that still cannot be read says why, so the conversation is asked again.
TEST_F(DetectReplies, NearJsonAnswersKeepTheirTasks) {
    using Kind = morvik_lib::reminder_loop::Unreadable::Kind;
    const std::optional<Anchor> anchor = Anchor{10, 30};
    struct Case {
        std::string reply;
        std::vector<std::string> tasks;
        std::optional<Kind> unreadable;
    };
    // The first rows bend the JSON: trailing commas, comments, single quotes, bare keys, keys in
    // another case. The next ones wrap it in reasoning or a code fence, and where a draft array
    // comes before a final answer, the later one counts. Since keys match in any case, "task"
    // beside "Task" is a key given twice and so a data error. An empty reply is no answer, while
    // plain words without an array are a readable answer with no tasks.
    const std::vector<Case> cases = {
        {R"([{"task": "Send slides", "deadline": "5pm", "from": "Minh"},])", {"Send slides"}, {}},
        {"[\n  {\"task\": \"Send slides\", \"deadline\": \"5pm\",},  // due today\n  /* the "
         "deck */ {\"task\": \"Book a room\", \"deadline\": \"mai 10h\"}\n]",
         {"Send slides", "Book a room"},
         {}},
        {"[{'task': 'Gửi báo cáo', 'deadline': 'chiều nay', 'from': 'Lan'}]", {"Gửi báo cáo"}, {}},
        {R"([{"Task": "Send slides", "DEADLINE": "5pm", "From": "@Minh"}])", {"Send slides"}, {}},
        {R"([{task: "Send slides", deadline: "5pm", from: null}])", {"Send slides"}, {}},
        {"<thinking>Lan asked [twice]: [\"a\"]</thinking>\n[{\"task\": \"Send slides\", "
         "\"deadline\": \"5pm\"}]",
         {"Send slides"},
         {}},
        {"[THINK][x][/THINK][{\"task\": \"Send slides\", \"deadline\": \"5pm\"}]",
         {"Send slides"},
         {}},
        {"Reasoning: two candidates [a] and [b].\n\n[{\"task\": \"Send slides\", \"deadline\": "
         "\"5pm\"}]",
         {"Send slides"},
         {}},
        {"```json\n[{\"task\": \"Send slides\", \"deadline\": \"5pm\"}]\n```", {"Send slides"}, {}},
        {"Lan asked [twice].</think>\n[{\"task\": \"Send slides\", \"deadline\": \"5pm\"}]",
         {"Send slides"},
         {}},
        {"Thinking: Lan asked [twice].\n[{\"task\": \"Send slides\", \"deadline\": \"5pm\"}]",
         {"Send slides"},
         {}},
        {"Draft: [{\"task\": \"Book a room\", \"deadline\": \"5pm\"}]\nNo, the room is Minh's.\n"
         "**Final answer:**\n[{\"task\": \"Send slides\", \"deadline\": \"5pm\"}]",
         {"Send slides"},
         {}},
        // Cut at the token limit: the whole items before the cut.
        {R"([{"task": "Send slides", "deadline": "5pm"}, {"task": "Book a room", "deadline": "mai 10h"}, {"task": "Call)",
         {"Send slides", "Book a room"},
         Kind::cut},
        {R"([{"task": "Send slides", "dead)", {}, Kind::cut},
        {R"([{"task": "Send slides" "deadline": "5pm"}])", {}, Kind::syntax},
        {R"([{"task": "Send slides", "Task": "x", "deadline": "5pm"}])", {}, Kind::data},
        {"<reasoning>[{\"task\": \"Send slides\", \"deadline\": \"5pm\"}]", {}, Kind::no_answer},
        {"", {}, Kind::no_answer},
        {"No tasks today.", {}, {}},
    };
    for (const auto& c : cases) {
        const auto read = ad::read_detect(c.reply, "Lan Anh", anchor);
        // Drafts are checked for unreadable replies too: a cut reply keeps its whole items, so
        // both parts of the result can be filled at once.
        EXPECT_EQ(tasks(read.drafts), c.tasks) << c.reply;
        EXPECT_EQ(read.unreadable.has_value(), c.unreadable.has_value()) << c.reply;
        // Both sides must be present before they are dereferenced; a mismatch has already been
        // reported above.
        if (read.unreadable && c.unreadable) {
            EXPECT_EQ(read.unreadable->kind, *c.unreadable) << c.reply;
        }
        // One warning for each unreadable reply, also when some of its items were kept.
        EXPECT_EQ(warnings().size(), c.unreadable ? 1u : 0u) << c.reply;
    }
    // A strict answer reads as before: its deadline and assigner too.
    const auto strict = ad::read_detect(
        R"([{"task": "Send slides", "deadline": "'5pm'", "from": "@Minh"}])", "Lan Anh", anchor);
    ASSERT_EQ(strict.drafts.size(), 1u);
    // The quotes around the deadline and the @ before the name are gone from the stored values.
    // The last field is false because "5pm" did not need the anchor.
    EXPECT_EQ(strict.drafts[0], (DetectedDraft{"Send slides", "5pm", "Minh", false}));
    const auto cut =
        ad::read_detect("[{\"task\": \"a\", \"deadline\": \"5pm\"},\n {\"ta", "", anchor);
    ASSERT_TRUE(cut.unreadable);
    // The second line holds five characters, a space and `{"ta`, so the cut is reported at column
    // 6, just past the end of the text.
    EXPECT_EQ(cut.unreadable->line, 2u);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "[reminder] detect JSON cut (line 2, col 6); 1 whole item(s) read"});
}

// Half a surrogate pair costs only its character: the task is kept with U+FFFD in its place,
// and a pair that is whole reads as its character.
TEST_F(DetectReplies, ALoneSurrogateEscapeIsMended) {
    const std::optional<Anchor> anchor = Anchor{10, 30};
    const auto drafts = ad::parse_detect(
        R"([{"task": "Send \ud800 slides", "deadline": "5pm", "from": "Minh \ud83d\ude00"},)"
        R"( {"task": "Call \udc00", "deadline": "5pm"}])",
        "Lan Anh", anchor);
    // Mending is silent: a warning here would mean the reply was treated as unreadable.
    EXPECT_TRUE(warnings().empty());
    ASSERT_EQ(drafts.size(), 2u);
    // EF BF BD is U+FFFD in UTF-8; the words and spaces around it stay as they were.
    EXPECT_EQ(drafts[0].description, "Send \xEF\xBF\xBD slides");
    // The pair becomes one character, U+1F600, which takes four bytes in UTF-8.
    EXPECT_EQ(drafts[0].assigner, "Minh \xF0\x9F\x98\x80");
    EXPECT_EQ(drafts[1].description, "Call \xEF\xBF\xBD");
}

// Rules for a single element of a readable array: one that breaks a rule for task or deadline is
// dropped, while an unusable assigner just ends up empty.
TEST_F(DetectReplies, ElementRules) {
    const std::optional<Anchor> anchor = Anchor{10, 30};
    // Builds the reply with a JSON writer, so quotes inside a value are escaped properly and a
    // case tests the element rules and not the syntax. The own name is "Lan Anh" throughout.
    auto one = [&](const std::string& task, const std::string& deadline, const std::string& from) {
        nlohmann::json e = {{"task", task}, {"deadline", deadline}, {"from", from}};
        return ad::parse_detect(nlohmann::json::array({e}).dump(), "Lan Anh", anchor);
    };
    // The longest task that is still kept; one more character drops the element.
    const std::string t200(200, 'x');
    EXPECT_EQ(one(t200, "5pm", "").size(), 1u);
    EXPECT_TRUE(one(t200 + "x", "5pm", "").empty());
    EXPECT_EQ(one(std::string(200, 'x').replace(0, 2, "\xC3\xA9"), "5pm", "").size(),
              1u); // 199 characters
    // The same kind of edge for deadlines: 40 characters are kept, 41 are not.
    EXPECT_EQ(one("Task", std::string(40, 'd'), "").size(), 1u);
    EXPECT_TRUE(one("Task", std::string(41, 'd'), "").empty());
    EXPECT_TRUE(one("  ", "5pm", "").empty());
    // `<task>` is a slot name that a model may copy from a template, so the element is dropped.
    // `<div>` is no such name and may be part of a real task.
    EXPECT_TRUE(one("Write <task> here", "5pm", "").empty());
    EXPECT_EQ(one("Fix the <div> tag", "5pm", "").size(), 1u);
    EXPECT_TRUE(one("Task", "<deadline>", "").empty());

    // No `stored` value means the whole draft is dropped. `relative` tells that the time was
    // worked out from the anchor and not taken from the text.
    struct DeadlineCase {
        std::string written;
        std::optional<std::string> stored;
        bool relative;
    };
    // Quotes and blanks are peeled off in layers, and what is empty afterwards is dropped. Vague
    // words such as "soon" are dropped as well, but "ASAP" is kept in lower case. "in 2 hours"
    // counts from the 10:30 anchor and is stored as 12:30 PM.
    for (const auto& c : std::vector<DeadlineCase>{{"'5pm'", "5pm", false},
                                                   {"\"5pm\"", "5pm", false},
                                                   {" '\"5pm\"' ", "5pm", false},
                                                   {"soon", std::nullopt, false},
                                                   {"ngay", std::nullopt, false},
                                                   {"tí nữa", std::nullopt, false},
                                                   {"", std::nullopt, false},
                                                   {"''", std::nullopt, false},
                                                   {"ASAP", "asap", false},
                                                   {"in 2 hours", "12:30 PM", true}}) {
        const auto drafts = one("Task", c.written, "");
        // Fatal, because the checks below index the first draft.
        ASSERT_EQ(drafts.size(), c.stored ? 1u : 0u) << c.written;
        if (c.stored) {
            EXPECT_EQ(drafts[0].deadline, *c.stored);
            EXPECT_EQ(drafts[0].relative, c.relative);
        }
    }
    // Words for the user or for nobody give an empty assigner, in any case of letters. So does
    // "lan anh", which is the own name that `one` passes in. Leading @ signs and blanks are
    // removed from real names.
    for (const auto& [from, assigner] :
         std::vector<std::pair<std::string, std::string>>{{"@Lan", "Lan"},
                                                          {" @@Lan ", "Lan"},
                                                          {"ME", ""},
                                                          {"You", ""},
                                                          {"N/A", ""},
                                                          {"none", ""},
                                                          {"Unknown", ""},
                                                          {"lan anh", ""},
                                                          {"<from>", ""},
                                                          {"Minh Tran", "Minh Tran"}}) {
        const auto drafts = one("Task", "5pm", from);
        ASSERT_EQ(drafts.size(), 1u);
        EXPECT_EQ(drafts[0].assigner, assigner) << from;
    }
    // A missing `from` key is no error and gives an empty assigner.
    EXPECT_EQ(
        ad::parse_detect(R"([{"task": "Task", "deadline": "5pm"}])", "Lan", anchor)[0].assigner,
        "");
}

TEST_F(DetectReplies, DuplicatesAndTheLimit) {
    // Gives every task the same deadline, so the descriptions alone decide what counts as a
    // duplicate.
    auto reply = [](const std::vector<std::string>& ts) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& t : ts)
            a.push_back({{"task", t}, {"deadline", "5pm"}});
        return a.dump();
    };
    // Blanks at the ends and letter case do not matter, and the first wording is the one kept.
    EXPECT_EQ(tasks(ad::parse_detect(reply({"Send Report", "  send report "}), "", {})),
              std::vector<std::string>{"Send Report"});
    // A text contained in a later one makes that one a duplicate if it is long enough: it does at
    // 11 characters, but not at 9 as in the check below. The earlier task stays even though the
    // later one says more.
    EXPECT_EQ(tasks(ad::parse_detect(reply({"Send report", "Send report to Lan"}), "",
                                     {})), // 11 characters
              std::vector<std::string>{"Send report"});
    EXPECT_EQ(tasks(ad::parse_detect(reply({"Send repo", "Send repo to Lan"}), "", {})).size(),
              2u); // 9
    // The closing word keeps the tasks apart. Without it "Task number 1" would be contained in
    // "Task number 10", which would then be dropped as a duplicate and not by the limit.
    std::vector<std::string> twelve;
    for (int k = 0; k < 12; ++k)
        twelve.push_back("Task number " + std::to_string(k) + " unique");
    const auto first_ten = tasks(ad::parse_detect(reply(twelve), "", {}));
    // The first ten stay in the order of the reply; the two beyond them are dropped.
    EXPECT_EQ(first_ten, std::vector<std::string>(twelve.begin(), twelve.begin() + 10));
}

// A line names an item by its place in the list, from 1, and the change carries that item's id.
TEST(ReconcileReplies, LinesAndRanks) {
    // Ids start at 11 so that a place mistaken for an id shows up. Between them the items cover a
    // deadline, none, and a finished task.
    const std::vector<ActionItem> items = {item(11, "Slides", "mai 10h"), item(12, "Report", ""),
                                           item(13, "Deck", "", Status::done)};
    const std::optional<Anchor> anchor = Anchor{10, 30};
    struct Case {
        std::string reply;
        std::vector<ItemChange> want;
    };
    // A finished item can be reopened but not finished again, and gets no new deadline. "in 2
    // hours" is refused for item 1, which has a deadline, and resolved for item 2, which has none.
    // Unlike in detection, quotes and slot names in a deadline are kept as written. An item gets
    // one change: REMOVE wins in either order, otherwise the first line does, and the change keeps
    // the place of the item's first line.
    const std::vector<Case> cases = {
        {"DONE: 2", {{Kind::Done, 12, {}}}},
        {"DONE: 3", {}},
        {"REOPEN: 3", {{Kind::Reopen, 13, {}}}},
        {"REOPEN: 1", {}},
        {"DONE 2\nDONE: 0\nDONE: 4\nDONE: 2?\nDONE: 2a\nDONE: 2.5", {}},
        {"Done: 2", {{Kind::Done, 12, {}}}},
        {"- DONE: #2.", {{Kind::Done, 12, {}}}},
        {"DONE:2", {{Kind::Done, 12, {}}}},
        {"DONE: +2", {{Kind::Done, 12, {}}}},
        {"  DONE: 2 || x \r\n", {{Kind::Done, 12, {}}}},
        {"DEADLINE: 1 || mai 15h", {{Kind::Deadline, 11, "mai 15h"}}},
        {"DEADLINE: 1 mai 15h", {}},
        {"DEADLINE: 1 || soon", {}},
        {"DEADLINE: 1 || in 2 hours", {}},
        {"DEADLINE: 2 || in 2 hours", {{Kind::Deadline, 12, "12:30 PM"}}},
        {"DEADLINE: 2 || '5pm'", {{Kind::Deadline, 12, "'5pm'"}}},
        {"DEADLINE: 2 || <new deadline>", {{Kind::Deadline, 12, "<new deadline>"}}},
        {"DEADLINE: 2 || " + std::string(41, 'd'), {}},
        {"DEADLINE: 3 || mai", {}},
        {"DONE: 2\nREMOVE: 2", {{Kind::Remove, 12, {}}}},
        {"REMOVE: 2\nDONE: 2", {{Kind::Remove, 12, {}}}},
        {"DEADLINE: 1 || mai 9h\nDEADLINE: 1 || mai 11h", {{Kind::Deadline, 11, "mai 9h"}}},
        {"DEADLINE: 2 || mai\nDONE: 1\nREMOVE: 2", {{Kind::Remove, 12, {}}, {Kind::Done, 11, {}}}},
        {"NONE", {}},
        {"", {}},
        {"<think>\nDONE: 1? No.\n</think>\nDONE: 2", {{Kind::Done, 12, {}}}},
        {"DONE: 2\n<think>REMOVE: 2", {{Kind::Done, 12, {}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ad::parse_reconcile(c.reply, items, anchor), c.want) << c.reply;
}

// Reconciliation answers in the forms models write, apart from the reader: an order counts only
// in the final answer, on a line of the asked form, however it is dressed or written as JSON.
TEST(ReconcileReplies, OnlyTheFinalAnswerInTheAskedForm) {
    const std::vector<ActionItem> items = {item(21, "Review the copy", "mai 10h"),
                                           item(22, "Send the deck", ""),
                                           item(23, "Book the room", "", Status::done)};
    const std::optional<Anchor> anchor = Anchor{10, 30};
    // The two most expected changes, already translated: place 1 is id 21 and place 2 is id 22.
    const ItemChange done{Kind::Done, 21, {}};
    const ItemChange removed{Kind::Remove, 22, {}};
    struct Case {
        std::string reply;
        std::vector<ItemChange> want;
    };
    // "2, 1" names two items, while the words after the comma in "1, as Minh said" are ignored.
    // JSON may key by action, list objects with an action and an item, or map a place to its
    // deadline. A closing NONE withdraws the orders before it, but a NONE at the start does not
    // cancel a DONE after it. Quoted lines, questions and orders in mid-sentence do not count.
    const std::vector<Case> cases = {
        {"- DONE: 1", {done}},
        {"**DONE:** 1", {done}},
        {"DONE: 1 — Minh said he reviewed the copy", {done}},
        {"REMOVE: 2, 1", {removed, {Kind::Remove, 21, {}}}},
        {"DONE: 1, as Minh said", {done}},
        {"Done : 1\n", {done}},
        {"### REMOVE: 2", {removed}},
        {"1. [REOPEN: 3]", {{Kind::Reopen, 23, {}}}},
        {"**DEADLINE:** 1 || mai 15h", {{Kind::Deadline, 21, "mai 15h"}}},
        {"XONG: 1", {done}},
        {"Erledigt: 1", {done}},
        {R"({"DONE": [1]})", {done}},
        {R"({"done": 1, "remove": "2"})", {done, removed}},
        {R"([{"action": "DONE", "item": 1}])", {done}},
        {"```json\n{\"changes\": [{\"type\": \"deadline\", \"id\": 1, \"deadline\": \"mai "
         "15h\"}]}\n```",
         {{Kind::Deadline, 21, "mai 15h"}}},
        {R"({"DEADLINE": {"1": "mai 15h"}})", {{Kind::Deadline, 21, "mai 15h"}}},
        {R"(["DONE: 1"])", {done}},
        // Drafts and quotes are no orders.
        {"<reasoning>REMOVE: 2</reasoning>\nNONE", {}},
        {"Thinking: maybe REMOVE: 2, as Minh hesitated.\n\nNONE", {}},
        {"REMOVE: 2\nWait, Minh only postponed it.\nNONE", {}},
        {"<|channel|>analysis<|message|>REMOVE: 2<|end|><|start|>assistant<|channel|>final"
         "<|message|>NONE",
         {}},
        {"> REMOVE: 2", {}},
        {"\"REMOVE: 2\"", {}},
        {"I could write REMOVE: 2, but nothing changed.", {}},
        {"REMOVE: 2?", {}},
        {"[THINK]REMOVE: 2[/THINK]\nDONE: 1", {done}},
        {"Maybe REMOVE: 2.</think>\nDONE: 1", {done}},
        {"Reasoning: Minh posted the copy, no REMOVE.\nDONE: 1", {done}},
        {"NONE\nDONE: 1", {done}},
        {"Draft:\nREMOVE: 2\n\nFinal answer:\nDONE: 1", {done}},
        {"Final answer: DONE: 1", {done}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ad::parse_reconcile(c.reply, items, anchor), c.want) << c.reply;
}

TEST(DetectHelpers, DuplicatesPlaceholdersAndNumbers) {
    // Case is folded beyond ASCII too, as the accented letters show.
    EXPECT_TRUE(ad::is_dup_description(" Gửi Báo Cáo ", "gửi báo cáo"));
    // Containment counts here with 13 characters; the 9 of "review PR" below are too few.
    EXPECT_TRUE(ad::is_dup_description("review the PR", "Please review the PR today"));
    EXPECT_FALSE(ad::is_dup_description("review PR", "Please review PR today"));
    // An empty text is contained in any other, so it needs its own answer.
    EXPECT_FALSE(ad::is_dup_description("", "x"));
    for (const char* p :
         {"<deadline>", "<from>", "<assigner>", "<description>", "<task>", "<br>"}) {
        EXPECT_TRUE(ad::contains_placeholder(std::string("a ") + p + " b")) << p;
    }
    // Slot names must match exactly, in lower case, and other tags do not count.
    EXPECT_FALSE(ad::contains_placeholder("<Task> <b>"));
    const std::vector<ActionItem> items = {item(7, "a", ""), item(8, "b", "")};
    // The text after the number is ignored, and place 2 leads to the second item, whose id is 8.
    EXPECT_EQ(ad::index_item(" 2 || x", items)->id, 8u);
    EXPECT_FALSE(ad::index_item("3", items));
    EXPECT_FALSE(ad::index_item("-1", items));
    // The number does not fit into 64 bits; it must give no item and not wrap round to a valid
    // place.
    EXPECT_FALSE(ad::index_item("99999999999999999999999", items));
}

// Gives each test its own server and its own HOME, so exports never reach the real home folder and
// no test sees another's files.
class DetectCalls : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = fake_llm::Server::start();
        // A fatal failure in SetUp makes the framework skip the test body, so no test uses an
        // empty server pointer.
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvik-home-XXXXXX").string();
        m_home = ::mkdtemp(tmpl.data());
        // Copied before HOME is changed, since the text getenv points to may not survive setenv.
        m_old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", m_home.c_str(), 1);
    }
    // Sets HOME again even for a test that has unset it, before the temporary folder goes away.
    void TearDown() override {
        ::setenv("HOME", m_old_home.c_str(), 1);
        std::filesystem::remove_all(m_home);
    }
    // Names the export folder without creating it; a test that wants an export has to make the
    // folder and the marker in it.
    std::filesystem::path folder() const {
        return m_home / "Library" / "Logs" / "dev.morvik.assistant";
    }
    std::unique_ptr<fake_llm::Server> m_server;
    std::filesystem::path m_home;
    std::string m_old_home;
};

// The last message is at 10:30, and that is the time relative deadlines count from: "in 2 hours"
// becomes 12:30 PM, where the first message would have given noon. The line break in the first
// text is there to test how the transcript keeps one message per line.
morvik_lib::reminder_loop::Snapshot snapshot() {
    morvik_lib::reminder_loop::Snapshot s;
    s.messages = {{"Lan", "Today at 10:00 AM", "@Minh gửi report\nnhé", false, {}},
                  {"Minh", "Today at 10:30 AM", "ok", true, {}}};
    s.self_name = "Minh";
    s.is_dm = true;
    return s;
}

TEST_F(DetectCalls, DetectionSendsThePromptParsesAndExports) {
    std::filesystem::create_directories(folder());
    // An empty file is enough, as its presence alone turns the export on.
    std::ofstream(folder() / "DEBUG_EXPORT").flush();
    const std::string reply = "[{\"task\": \"Gửi \\\"report\\\"\\nnhé\", \"deadline\": \"in 2 "
                              "hours\", \"from\": \"@Lan\"}]";
    // The reply arrives in two pieces, split after the 9 bytes of `[{"task":`, so it can be parsed
    // only once they are joined.
    m_server->set_route("POST", "/v1/chat/completions",
                        {fake_llm::chat_reply({reply.substr(0, 9), reply.substr(9)})});
    auto drafts = ad::detect_action_items(m_server->base_url(), "qwen", snapshot(),
                                          {item(1, "Call Lan", "t6")});
    ASSERT_TRUE(drafts) << drafts.error();
    EXPECT_FALSE(drafts->unreadable);
    ASSERT_EQ(drafts->drafts.size(), 1u);
    EXPECT_EQ(drafts->drafts[0], (DetectedDraft{"Gửi \"report\"\nnhé", "12:30 PM", "Lan", true}));

    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "qwen");
    // The line break inside the first message is expected as a backslash and an n, so that one
    // message stays on one line of the transcript.
    const auto expected = ad::build_detect_prompt("Lan: @Minh gửi report\\nnhé\nMinh: ok", "Minh",
                                                  true, {item(1, "Call Lan", "t6")});
    EXPECT_EQ(body["messages"][1]["content"], expected[1].content);

    std::ifstream in(folder() / "reminder-debug.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string exported = text.str();
    EXPECT_NE(exported.find("model=qwen  endpoint=" + m_server->base_url() + "\n"),
              std::string::npos);
    EXPECT_NE(exported.find("Minh: ok\n--- AI INPUT (prompt) ---\n[system]\n"), std::string::npos);
    // The block shows the values as stored: the deadline already resolved and the @ removed from
    // the name.
    EXPECT_NE(exported.find("--- PARSED (1 item(s)) ---\n1. task=\"Gửi \\\"report\\\"\\nnhé\" | "
                            "deadline=\"12:30 PM\" | "
                            "from=\"Lan\"\n=================================="),
              std::string::npos)
        << exported;
    // The export holds conversation text, so the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(std::filesystem::status(folder() / "reminder-debug.txt").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The test made this folder with the default mode, so the export itself has to bring it to
    // owner-only.
    EXPECT_EQ(std::filesystem::status(folder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(DetectCalls, FailuresAndTheMissingMarker) {
    m_server->set_route("POST", "/v1/chat/completions", {fake_llm::body_reply(503, "busy")});
    auto failed = ad::detect_action_items(m_server->base_url(), "m", snapshot(), {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("HTTP 503")) << failed.error();
    // Reconciling reports a failure as no changes, so the items stay as they are; detection hands
    // the error text to its caller.
    EXPECT_TRUE(
        ad::reconcile_items(m_server->base_url(), "m", snapshot(), {item(1, "a", "")}).empty());
    EXPECT_FALSE(std::filesystem::exists(folder())); // no marker: nothing written

    // A stopped call (the app quitting) is a failure too, even where the reply would have read.
    m_server->set_route("POST", "/v1/chat/completions",
                        {fake_llm::chat_reply({"Send the report||12:30 PM||Lan"})});
    // Says stop from the first time it is asked, so no timing is involved.
    const morvik_lib::ai::CancelTest quitting = [] { return true; };
    auto stopped = ad::detect_action_items(m_server->base_url(), "m", snapshot(), {},
                                           ad::k_call_bound, quitting);
    EXPECT_EQ(stopped, std::unexpected(std::string("the request was stopped")));
    EXPECT_TRUE(ad::reconcile_items(m_server->base_url(), "m", snapshot(), {item(1, "a", "")},
                                    ad::k_call_bound, quitting)
                    .empty());

    m_server->set_route("POST", "/v1/chat/completions",
                        {fake_llm::chat_reply({"DONE: 1\nREMOVE: 2"})});
    // Places 1 and 2 of the reply become ids 5 and 6.
    EXPECT_EQ(ad::reconcile_items(m_server->base_url(), "m", snapshot(),
                                  {item(5, "a", ""), item(6, "b", "")}),
              (std::vector<ItemChange>{{Kind::Done, 5, {}}, {Kind::Remove, 6, {}}}));
}

} // namespace

namespace {

// Calls the renderer directly with a fixed time, so the whole block can be compared as text.
TEST(DebugExport, BlocksForRepliesAndErrors) {
    namespace re = morvik_lib::reminder_export;
    const std::vector<morvik_lib::ai::ChatMessage> prompt = {{"system", "S"}, {"user", "U"}};
    EXPECT_EQ(re::render_block("2025-06-01 14:03:22", "m", "http://127.0.0.1:1", "A: hi", prompt,
                               std::string("[]"), {}),
              "\n========== DETECT @ 2025-06-01 14:03:22 ==========\n"
              "model=m  endpoint=http://127.0.0.1:1\n"
              "--- MSG CONTENT (transcript) ---\nA: hi\n"
              "--- AI INPUT (prompt) ---\n[system]\nS\n[user]\nU\n"
              "--- AI OUTPUT (raw) ---\n(len=2 chars)\n[]\n"
              "--- PARSED (0 item(s)) ---\n" +
                  std::string(34, '=') + "\n");
    // One draft is passed in, yet the block counts 0 items: after a failed call the error takes
    // the place of the reply and the drafts are left out.
    const auto failed = re::render_block(
        "t", "m", "e", "", prompt, std::unexpected(std::string("AI call timed out after 120s")),
        {{"x", "y", "", false}});
    EXPECT_NE(failed.find("--- AI OUTPUT (raw) ---\nERROR: AI call timed out after 120s\n--- "
                          "PARSED (0 item(s)) ---\n="),
              std::string::npos);
    // The length counts characters: é is two bytes in UTF-8 but is shown as 1.
    EXPECT_NE(re::render_block("t", "m", "e", "", {}, std::string("é"), {}).find("(len=1 chars)"),
              std::string::npos);
    EXPECT_EQ(re::debug_quote("a\"b\\c\n\r\t\x01é"), "\"a\\\"b\\\\c\\n\\r\\t\\u{1}é\"");
    EXPECT_EQ(re::debug_quote(""), "\"\"");
}

TEST_F(DetectCalls, MarkerAsAFolderAndNoHome) {
    // The marker counts by being there, whatever its type: with a folder of that name both exports
    // below are still written.
    std::filesystem::create_directories(folder() / "DEBUG_EXPORT");
    std::filesystem::permissions(folder(), std::filesystem::perms::all); // an old, open folder
    m_server->set_route("POST", "/v1/chat/completions", {fake_llm::chat_reply({"[]"})});
    ASSERT_TRUE(ad::detect_action_items(m_server->base_url(), "m", snapshot(), {}));
    // The second call shows that a new block is appended and does not replace the first.
    ASSERT_TRUE(ad::detect_action_items(m_server->base_url(), "m", snapshot(), {}));
    std::ifstream in(folder() / "reminder-debug.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::size_t blocks = 0;
    // Each search starts one past the last hit, or it would find the same block for ever.
    for (std::size_t at = text.str().find("DETECT @"); at != std::string::npos;
         at = text.str().find("DETECT @", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 2u);
    // A folder that was open to everyone is narrowed to its owner by the export.
    EXPECT_EQ(std::filesystem::status(folder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    ::unsetenv("HOME");
    // Without HOME there is no place for the export, and detection still has to succeed.
    ASSERT_TRUE(ad::detect_action_items(m_server->base_url(), "m", snapshot(), {}));
}

// Each attack on the export's path ends only the export: nothing written or changed through it,
// and once the planted entry is gone the next export appends as usual.
TEST_F(DetectCalls, ExportRefusesWhatIsNotARealFolderOrFile) {
    namespace fs = std::filesystem;
    // Lies inside the temporary home, so TearDown removes it too.
    const fs::path elsewhere = m_home / "elsewhere";
    const fs::path file = folder() / "reminder-debug.txt";
    // A file that cannot be opened reads as empty text, so the final search then fails as it
    // should.
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Goes to the export directly, so no server reply is involved.
    auto export_once = [] {
        morvik_lib::reminder_export::export_detect("m", "e", "A: hi", {}, std::string("[]"), {});
    };
    // Where the export folder's path ends up once `Library` is a link to `elsewhere`.
    const fs::path beyond = elsewhere / "Logs" / "dev.morvik.assistant";
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path planted; // removed after the attack
        fs::path target;  // where a followed link would have put the export
    };
    // Opening a FIFO for writing without a reader blocks or fails, but with a reader it succeeds,
    // so that row needs the file's type to be checked. The link rows cover the file, its folder
    // and a folder further up the path.
    const std::vector<Case> cases = {
        {"a FIFO at the file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file,
         elsewhere},
        {"a FIFO at the file with a reader", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         file, elsewhere},
        {"a link at the file", [&] { fs::create_symlink(elsewhere / "victim.txt", file); }, file,
         elsewhere},
        {"a folder at the file", [&] { fs::create_directory(file); }, file, elsewhere},
        {"a link at the folder",
         [&] {
             // The real folder has to go first, as a link cannot be made over an existing name.
             fs::remove_all(folder());
             fs::create_directory_symlink(elsewhere, folder());
         },
         folder(), elsewhere},
        {"a link on the way to the folder",
         [&] {
             fs::remove_all(m_home / "Library");
             // Builds the full folder with its marker behind the link, so that nothing but the
             // link itself can be the reason for the refusal.
             fs::create_directories(beyond);
             fs::permissions(beyond, fs::perms(0755));
             std::ofstream(beyond / "DEBUG_EXPORT").flush();
             fs::create_directory_symlink(elsewhere, m_home / "Library");
         },
         m_home / "Library", beyond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh folders, whatever the one before left behind.
        fs::remove_all(m_home / "Library");
        fs::remove_all(elsewhere);
        fs::create_directories(folder());
        fs::create_directories(elsewhere);
        // A fixed mode, whatever the umask is, so the check after the export can tell whether it
        // was changed through a link.
        fs::permissions(elsewhere, fs::perms(0755));
        std::ofstream(folder() / "DEBUG_EXPORT").flush();
        // With a marker here too, an export that followed the link would find itself turned on and
        // would write.
        std::ofstream(elsewhere / "DEBUG_EXPORT").flush();
        std::ofstream(elsewhere / "victim.txt") << "keep";
        c.plant();
        int reader = -1;
        // Opened after the FIFO is planted and before the export runs. Without O_NONBLOCK the open
        // would wait for a writer.
        if (std::string_view(c.name).ends_with("with a reader"))
            reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);

        export_once();

        if (reader >= 0) {
            char byte = 0;
            // 0 means no writer and an empty pipe, -1 an error; 1 would mean that a byte of the
            // export got through.
            EXPECT_LE(::read(reader, &byte, 1), 0); // nothing went into the pipe
            ::close(reader);
        }
        EXPECT_EQ(read(elsewhere / "victim.txt"), "keep");
        EXPECT_FALSE(fs::exists(c.target / "reminder-debug.txt"));
        EXPECT_EQ(fs::status(c.target).permissions(), fs::perms(0755));
        // symlink_status looks at the entry itself, so a link to a regular file is not mistaken
        // for an export.
        if (fs::is_regular_file(fs::symlink_status(file))) ADD_FAILURE() << "the export went ahead";

        // For a link this removes the link and leaves what it points to.
        fs::remove_all(c.planted);
        // Needed where the folder or `Library` was itself the planted entry; the marker went with
        // it and is made again as well.
        fs::create_directories(folder());
        std::ofstream(folder() / "DEBUG_EXPORT").flush();
        export_once();
        EXPECT_NE(read(file).find("DETECT @"), std::string::npos);
    }
}

} // namespace
