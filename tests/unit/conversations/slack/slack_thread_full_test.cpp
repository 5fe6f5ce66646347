// The full-thread reader: de-duplication, each scroll strategy, the pass budgets, progress and
// cancellation, against a 30-message thread of which only a few rows are materialised at once.
#include "conversations/slack/slack_thread_full.hpp"

#include <gtest/gtest.h>

#include "conversations/slack/slack_reader.hpp"
#include "scene_support.hpp"

namespace {

namespace tf = morvik_lib::slack_thread_full;
using framework::Json;
using morvik_lib::channel::ConversationRead;
using morvik_lib::channel::Coverage;
using morvik_lib::channel::Scope;
using morvik_lib::model::Message;
using scene_support::at_id;

// One progress report in comparable form. The equality and the stream operator let whole sequences
// be compared at once and be printed as, for example, "rewind:15" when they differ.
struct Step {
    std::string phase;
    std::uint64_t read;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& s) {
    return out << s.phase << ":" << s.read;
}

// Expands one phase and a list of counts into a report sequence: steps("rewind", {10, 15}) stands
// for rewind:10 followed by rewind:15.
std::vector<Step> steps(std::string phase, std::vector<std::uint64_t> reads) {
    std::vector<Step> out;
    for (auto r : reads)
        out.push_back({phase, r});
    return out;
}

// Joins the rewind part and the play part of an expected sequence. The left side is taken by
// value, so it can be extended and returned without touching the caller's.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ThreadFull : public scene_support::SceneTest {
protected:
    // A cancel_after of N cancels from inside the Nth progress report. The default 0 never
    // matches, because a step has already been recorded when the sizes are compared.
    ConversationRead read(std::uint64_t cancel_after = 0) {
        // The counter starts at the same 7 that is passed as the first argument. Cancelling means
        // moving the counter away from that number while the read is running.
        std::atomic<std::uint64_t> counter{7};
        m_progress.clear();
        auto result = tf::read_thread_full(7, counter, [&](const tf::Progress& p) {
            // The phase is copied into a string of its own, so the recorded step does not depend
            // on the reader's text after the callback returns.
            m_progress.push_back({std::string(p.phase), p.read});
            m_totals.push_back(p.total);
            if (m_progress.size() == cancel_after) counter.fetch_add(1);
        });
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : ConversationRead{};
    }
    // An empty function loads the scene unchanged, which is what load_with({}) relies on.
    void load_with(const std::function<void(Json&)>& patch) {
        load_fixture("slack_thread.json", patch);
    }

    std::vector<Step> m_progress;
    std::vector<std::optional<std::uint64_t>> m_totals;
};

// reply 0..29; rows 2, 5, 8 … show no sender and carry Tom's name.
void expect_whole_thread(const ConversationRead& r) {
    // The assertion protects the indexing below, but it leaves just this helper: the calling test
    // goes on with its next line.
    ASSERT_EQ(r.messages.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(r.messages[i].text, "reply " + std::to_string(i));
        // Rows come in threes: row 0 is Sara's, row 1 is Tom's, and row 2 shows no sender and
        // takes Tom's name from the row above; row 3 starts again with Sara.
        EXPECT_EQ(r.messages[i].author, i % 3 == 0 ? "Sara" : "Tom") << i;
    }
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.coverage, (Coverage{true, 30, 30}));
    EXPECT_EQ(r.scope, Scope::Thread);
    EXPECT_EQ(r.conversation, "design");
    EXPECT_EQ(r.current_user, "Minh Tran");
}

TEST_F(ThreadFull, PagingRewindsThenPlaysToTheDeclaredTotal) {
    load_with({});
    const auto r = read();
    expect_whole_thread(r);
    // Start at rows 10-14; each burst moves five rows. Rewind stops after four idle passes
    // (budget 6 + 4), play reaches the total on its fifth pass.
    EXPECT_EQ(m_progress,
              steps("rewind", {10, 15, 15, 15, 15, 15}) + steps("play", {15, 15, 20, 25, 30}));
    // The declared total is known from the first report on; it does not build up as rows are read.
    EXPECT_EQ(m_totals.front(), 30u);
    // Rewinding goes towards older messages, so the first scroll has to be upwards.
    EXPECT_EQ(since_mark({"action"}).front()["name"], "AXScrollUpByPage");
    // Warm-up pause, then per pass five steps of 30 ms and a settle of 400 ms.
    const auto pauses = sleeps();
    // Six rewind passes and five play passes make eleven, with six pauses each; together with the
    // warm-up that is 67.
    ASSERT_EQ(pauses.size(), 1u + 11u * 6u);
    EXPECT_EQ(pauses[0], 400);
    // This slice is the first pass, straight after the warm-up.
    EXPECT_EQ(std::vector<int>(pauses.begin() + 1, pauses.begin() + 7),
              (std::vector<int>{30, 30, 30, 30, 30, 400}));
}

TEST_F(ThreadFull, TotalReachedDuringRewindSkipsPlay) {
    // From the bottom, the upward passes alone bring in the whole thread: 25-29 are on screen, and
    // five passes of five rows reach row 0 with all 30 read.
    load_with([](Json& s) { at_id(s, "thread-list")["virtual"]["start"] = "bottom"; });
    expect_whole_thread(read());
    EXPECT_EQ(m_progress, steps("rewind", {10, 15, 20, 25, 30}));
}

TEST_F(ThreadFull, WithoutDeclaredCountPlayStopsAtTheFourthIdlePass) {
    load_with([](Json& s) { at_id(s, "thread-list")["description"] = "Thread in #design"; });
    const auto r = read();
    EXPECT_EQ(r.messages.size(), 30u);
    EXPECT_EQ(r.coverage, (Coverage{true, 30, std::nullopt}));
    // Rewind is the same as with a count. Play passes 30 without knowing that it is the end, so it
    // needs four more passes without news to stop. The two 15s at its start do not end it, since
    // play first has to cross what rewind has already read.
    EXPECT_EQ(m_progress, steps("rewind", {10, 15, 15, 15, 15, 15}) +
                              steps("play", {15, 15, 20, 25, 30, 30, 30, 30, 30}));
    EXPECT_EQ(m_totals.back(), std::nullopt);
}

TEST_F(ThreadFull, PlayGivesUpAfterTheRewindBudgetWithoutProgress) {
    // Everything is seen at once; without a count, rewind idles 4 passes and play B = 4 + 4.
    load_with([](Json& s) {
        at_id(s, "thread-list")["description"] = "Thread in #design";
        at_id(s, "thread-list")["virtual"]["start"] = "top";
        // An overscan this large materialises all thirty rows from the start, so no pass in either
        // phase can add anything.
        at_id(s, "thread-list")["virtual"]["overscan"] = 600;
    });
    const auto r = read();
    EXPECT_EQ(r.messages.size(), 30u);
    EXPECT_EQ(m_progress,
              steps("rewind", {30, 30, 30, 30}) + steps("play", std::vector<std::uint64_t>(8, 30)));
}

TEST_F(ThreadFull, EveryStrategyReadsTheWholeThread) {
    // Besides the scroll method, a case says which journal entry proves that the method was used:
    // the kind of entry, and the key and value to look for in it.
    struct Case {
        std::string name;
        Json scroll;
        int overscan;
        std::string journal_kind, journal_key, journal_value;
    };
    const std::vector<Case> cases = {
        {"value", {{"target", "thread-list"}, {"value", true}}, 80, "set", "attr", "AXValue"},
        {"row to visible",
         {{"target", "thread-list"}, {"rowScrollToVisible", true}},
         20,
         "action",
         "name",
         "AXScrollToVisible"},
        {"wheel", {{"target", "thread-list"}, {"wheelLinePx", 2}}, 0, "scroll", "delta", ""},
    };
    for (const auto& c : cases) {
        load_with([&](Json& s) {
            // Replacing the area's scroll description leaves the reader with one way to move the
            // list, so it has to choose the strategy under test.
            at_id(s, "thread-scroll")["scroll"] = c.scroll;
            at_id(s, "thread-list")["virtual"]["overscan"] = c.overscan;
        });
        const auto r = read();
        // The checks in expect_whole_thread do not mention the case, so the trace adds its name to
        // any failure there.
        SCOPED_TRACE(c.name);
        expect_whole_thread(r);
        ASSERT_FALSE(m_progress.empty());
        // The number of passes depends on how far a strategy moves the list, so just the opening
        // phase and the final step are pinned.
        EXPECT_EQ(m_progress.front().phase, "rewind");
        EXPECT_EQ(m_progress.back(), (Step{"play", 30}));
        bool seen = false;
        for (const auto& line : since_mark({c.journal_kind})) {
            // An empty journal_value accepts any entry of the kind, as for the wheel, where a
            // scroll event of whatever size is proof enough.
            if (c.journal_value.empty() || line[c.journal_key] == c.journal_value) seen = true;
        }
        EXPECT_TRUE(seen) << c.journal_kind;
    }
}

TEST_F(ThreadFull, WheelPutsThePointerBack) {
    load_with([](Json& s) {
        at_id(s, "thread-scroll")["scroll"] = {{"target", "thread-list"}, {"wheelLinePx", 2}};
    });
    (void)read();
    const auto warps = since_mark({"warp"});
    ASSERT_GE(warps.size(), 2u);
    // The first warp carries the pointer to the place where the wheel is used, and the last one
    // returns it to 5, 5, where it stood before the read.
    EXPECT_EQ(warps.front()["x"], 1100);
    EXPECT_EQ(warps.front()["y"], 150);
    EXPECT_EQ(warps.back()["x"], 5);
    EXPECT_EQ(warps.back()["y"], 5);
    EXPECT_EQ(state()["pointer"]["x"], 5);

    // A pointer that cannot be read is not put back.
    load_with([](Json& s) {
        at_id(s, "thread-scroll")["scroll"] = {{"target", "thread-list"}, {"wheelLinePx", 2}};
        s["pointer"]["readFails"] = true;
    });
    (void)read();
    // Without a known starting point there is nothing to return to, so the last warp is still the
    // one to the scrolling place.
    EXPECT_EQ(since_mark({"warp"}).back()["x"], 1100);
}

TEST_F(ThreadFull, ListWithoutStrategyOrFrameIsReadOnce) {
    load_with([](Json& s) {
        auto& area = at_id(s, "thread-scroll");
        // The rows are copied before the area is overwritten below, because that assignment
        // destroys the subtree they are taken from.
        Json rows = at_id(s, "thread-list")["virtual"]["rows"];
        // Five rows stay, and the repeat added next makes six on screen, of which five must come
        // back.
        rows.erase(rows.begin() + 5, rows.end());
        rows.push_back(rows[1]); // a repeat is kept once
        area = {{"id", "thread-scroll"},
                {"role", "AXGroup"},
                {"children",
                 {{{"id", "thread-list"},
                   {"role", "AXList"},
                   {"subrole", "AXContentList"},
                   {"description", "Thread in #design: 29 replies"},
                   {"children", rows}}}}};
    });
    const auto r = read();
    // With no way to scroll, neither phase runs and no progress is reported; the rows on screen
    // are still returned.
    EXPECT_TRUE(m_progress.empty());
    ASSERT_EQ(r.messages.size(), 5u);
    // The list declares 29 replies, so the total is 30 with the opening message, and 25 are
    // missing.
    EXPECT_EQ(r.note, "Read 5 of 30 messages \u2014 scroll the Slack thread (up for older, down "
                      "for newer) to load "
                      "the rest, then Read again.");
    EXPECT_EQ(r.coverage, (Coverage{true, 5, 30}));
    EXPECT_TRUE(since_mark({"scroll", "action"}).empty());
}

TEST_F(ThreadFull, CancelStopsAtTheNextPass) {
    load_with({});
    // The counter moves during the second report, so the pass that made it still counts and a
    // third one never starts.
    const auto r = read(2);
    EXPECT_EQ(m_progress, steps("rewind", {10, 15}));
    ASSERT_EQ(r.messages.size(), 15u);
    // Rewind met rows 10-14 first and row 0 last, so finding row 0 in front shows that older rows
    // are placed ahead of newer ones.
    EXPECT_EQ(r.messages.front().text, "reply 0");
    EXPECT_EQ(r.coverage, (Coverage{true, 15, 30}));
    EXPECT_EQ(r.note.substr(0, 16), "Read 15 of 30 me");
}

TEST_F(ThreadFull, UntrustedNotRunningAndNoThread) {
    load_with([](Json& s) { s["trusted"] = false; });
    auto r = read();
    EXPECT_FALSE(r.trusted);
    EXPECT_EQ(r.scope, Scope::Thread);
    EXPECT_EQ(r.note, morvik_lib::slack_reader::k_permission_note);
    EXPECT_EQ(r.coverage, (Coverage{true, 0, std::nullopt}));
    EXPECT_TRUE(m_progress.empty());

    load_with([](Json& s) { s["processes"] = Json::array(); });
    std::atomic<std::uint64_t> counter{0};
    // The callback may be left empty here, as the read fails before there is any pass to report.
    auto failed = tf::read_thread_full(0, counter, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), morvik_lib::slack_reader::k_not_running);

    // A description that does not speak of a thread keeps the list from being taken for one, even
    // though its rows are all there.
    load_with([](Json& s) { at_id(s, "thread-list")["description"] = "Messages in #design"; });
    r = read();
    EXPECT_EQ(r.coverage, (Coverage{false, 0, std::nullopt}));
    EXPECT_EQ(r.conversation, "design");
    EXPECT_FALSE(r.current_user);
    EXPECT_TRUE(m_progress.empty());
}

TEST_F(ThreadFull, TheDemoThreadIsReadWhole) {
    load(scene_support::read_json(std::string(MORVIK_SOURCE_DIR) + "/demo/desktop.json"));
    const auto r = read();
    // Only a lower bound is fixed, and the checks below compare with the size that was read, so
    // the demo thread can grow without changing this test.
    EXPECT_GT(r.messages.size(), 101u);
    EXPECT_EQ(r.coverage, (Coverage{true, r.messages.size(), r.messages.size()}));
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.messages.front().author, "Sara Okafor");
    EXPECT_EQ(r.current_user, "Minh Tran");
    EXPECT_EQ(m_progress.back().read, r.messages.size());
}

TEST(ThreadFullKeys, DedupKey) {
    auto key = [](std::string text, std::string time) {
        return tf::dedup_key(Message{"A", std::move(time), std::move(text), false, {}});
    };
    // Runs of blanks shrink to one space, and the object replacement character and the blank
    // before it vanish from the end.
    EXPECT_EQ(key("  hello \n\t world \uFFFC", "x"), (tf::MsgKey{"", "", "hello world"}));
    EXPECT_EQ(key(std::string(45, 'a'), "").text, std::string(40, 'a'));
    // With no text left, the key carries the time instead: the first 16 characters after trimming,
    // which cuts off the fraction and the AM. "Today at 9:41 AM" in the last check is exactly 16
    // long and stays whole.
    EXPECT_EQ(key("\uFFFC \uFFFC", " Today at 9:41:07.123 AM "),
              (tf::MsgKey{"", "Today at 9:41:07", ""}));
    // Two texts that agree in their first 40 characters count as the same message, whatever
    // follows.
    EXPECT_EQ(key(std::string(40, 'b') + "1", ""), key(std::string(40, 'b') + "2", ""));
    // ASCII keys are taken from the bytes; anything else before the 40th character is decoded.
    EXPECT_EQ(key(std::string(39, 'c') + "  d e", "").text, std::string(39, 'c') + " ");
    EXPECT_EQ(key(std::string(40, 'e') + "\u00e9", "").text, std::string(40, 'e'));
    // No-break and ideographic spaces are treated as blanks too: the inner one becomes a plain
    // space and the one at the end is dropped.
    EXPECT_EQ(key("\u00e9  x\u00a0y\u3000", "").text, "\u00e9 x y");
    // The limit counts characters and not bytes: the é is the 40th although it takes two bytes,
    // and it is neither split nor lost.
    EXPECT_EQ(key(std::string(39, 'f') + "\u00e9gg", "").text, std::string(39, 'f') + "\u00e9");
    EXPECT_EQ(key(" \t ", "Today at 9:41 AM"), (tf::MsgKey{"", "Today at 9:41 AM", ""}));
}

TEST(ThreadFullKeys, MergeNewFrontPutsOlderMessagesFirst) {
    std::vector<Message> acc = {{"A", "", "c", false, {}}};
    // The seen set has to start with the keys of what is already in the list; otherwise "c" would
    // be taken for new and added a second time.
    tf::SeenSet seen = {tf::dedup_key(acc[0])};
    const std::vector<Message> batch = {{"A", "", "a", false, {}},
                                        {"A", "", "b", false, {}},
                                        {"A", "", "a", false, {}},
                                        {"A", "", "c", false, {}}};
    // Of a, b, a, c two are new: the second a repeats within the batch, and c is already in the
    // list. The new ones go in front in their own order, giving a, b, c.
    EXPECT_EQ(tf::merge_new_front(acc, seen, batch), 2u);
    ASSERT_EQ(acc.size(), 3u);
    EXPECT_EQ(acc[0].text + acc[1].text + acc[2].text, "abc");
    // The first merge entered its keys in the set, so the same batch adds nothing now.
    EXPECT_EQ(tf::merge_new_front(acc, seen, batch), 0u);
}

TEST(ThreadFullKeys, ProgressJson) {
    EXPECT_EQ(tf::to_json(tf::Progress{"play", 3, 13}).dump(),
              R"({"phase":"play","read":3,"total":13})");
    // An unknown total is written as null and not left out, so a receiver finds the same three
    // keys in both forms.
    EXPECT_EQ(tf::to_json(tf::Progress{"rewind", 0, std::nullopt}).dump(),
              R"({"phase":"rewind","read":0,"total":null})");
}

} // namespace
