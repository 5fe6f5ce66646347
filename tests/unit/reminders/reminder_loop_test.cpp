#include "reminders/reminder_loop.hpp"

#include <atomic>
#include <deque>
#include <future>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "conversations/channel.hpp"
#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "reminders/reminder_state.hpp"
#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

namespace rl = morvik_lib::reminder_loop;
using morvik_lib::action_items::ActionItem;
using morvik_lib::action_items::ActionItemStore;
using morvik_lib::action_items::Status;
using morvik_lib::channel::ConversationKind;
using morvik_lib::channel::ConversationRead;
using morvik_lib::focus::FocusSample;
using morvik_lib::model::Message;
using morvik_lib::reminder_identity::SourceApp;
const SourceApp k_slack = morvik_lib::chat_apps::find("slack");
const SourceApp k_zalo = morvik_lib::chat_apps::find("zalo");
const SourceApp k_whatsapp = morvik_lib::chat_apps::find("whatsapp");
using Instant = rl::ReminderLoop::Instant;
using std::chrono::milliseconds;
using std::chrono::seconds;

Message msg(std::string author, std::string text, bool is_self = false) {
    return Message{std::move(author), "", std::move(text), is_self, {}};
}

std::optional<rl::ReadResult> read(SourceApp app, ConversationRead r,
                                   std::optional<std::string> self = std::nullopt) {
    int asked = 0;
    auto out = rl::read_from(
        app, [&] { return r; },
        [&] {
            ++asked;
            return self;
        });
    if (r.current_user) {
        EXPECT_EQ(asked, 0);
    }
    return out;
}

ConversationRead conv(std::optional<std::string> title, std::vector<Message> messages) {
    ConversationRead r;
    r.conversation = std::move(title);
    r.messages = std::move(messages);
    return r;
}

TEST(ReminderRead, OwnNameAndDirectMessages) {
    // The DM rule: the one author who is not the peer, as first met, trimmed.
    auto dm = read(k_slack, conv(" Lan Anh (DM) ", {msg(" lan anh ", "hi"), msg(" Minh ", "yo"),
                                                    msg("MINH", "again"), msg("LAN ANH", "ok")}));
    ASSERT_TRUE(dm);
    EXPECT_TRUE(dm->is_dm && dm->always_relevant);
    EXPECT_EQ(dm->self_name, "Minh");
    EXPECT_EQ(dm->conv.key(), "slack:Lan Anh (DM)");
    EXPECT_FALSE(
        read(k_slack, conv("Lan (DM)", {msg("Lan", "a"), msg("Minh", "b"), msg("Tom", "c")}))
            ->self_name);
    EXPECT_FALSE(read(k_slack, conv("Lan (DM)", {msg("Lan", "a")}))->self_name);
    // "(DM)" in the middle: a direct message, but nothing is cut, so the peer matches nobody.
    auto middle = read(k_slack, conv("Lan (DM) x", {msg("Minh", "b")}));
    EXPECT_TRUE(middle->is_dm);
    EXPECT_EQ(middle->self_name, "Minh");
    // A channel's own-name answer comes first; a present but empty current user stops the search.
    EXPECT_EQ(read(k_slack, conv("Lan (DM)", {msg("Minh", "b")}), "Tom")->self_name, "Tom");
    auto empty_user = conv("#design", {msg("Minh", "b")});
    empty_user.current_user = "";
    EXPECT_EQ(read(k_slack, empty_user, "Tom")->self_name, "");
    auto group = conv("#design", {});
    EXPECT_FALSE(read(k_slack, group)->is_dm);

    auto zalo = conv("Nhóm", {});
    zalo.kind = ConversationKind::Group;
    EXPECT_TRUE(read(k_zalo, zalo)->always_relevant);
    EXPECT_FALSE(read(k_zalo, zalo)->is_dm);
    zalo.kind = ConversationKind::Dm;
    EXPECT_TRUE(read(k_whatsapp, zalo)->is_dm);

    auto untrusted = conv("#design", {});
    untrusted.trusted = false;
    EXPECT_FALSE(read(k_slack, untrusted));
    EXPECT_FALSE(read(k_slack, conv("  ", {})));
    EXPECT_FALSE(read(k_slack, conv(std::nullopt, {})));
    EXPECT_FALSE(rl::read_from(
        k_slack, [] { return std::unexpected(morvik_lib::channel::ChannelError::other("gone")); },
        [] { return std::nullopt; }));
}

rl::Snapshot snap_of(std::vector<Message> messages, std::optional<std::string> own,
                     bool always = false) {
    return rl::build_snapshot(
        rl::ReadResult{{"#design", k_slack}, std::move(messages), std::move(own), always, false});
}

TEST(ReminderSnapshot, RelevanceTable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"@HERE, please look", true},
        {"ping @channel", true},
        {"@everyone-ok", true},
        {"@all.", true},
        {"@all", true},
        {"x@here y", true},
        {"@heres the thing", false},
        {"@all1", false},
        {"@all_x", false},
        {"@allé", false},
        {"@all @here", true},
        {"@alla @all", true},
        {"hey @minh tran!", true},
        {"@Minh Tranxyz", true},
        {"minh tran", false},
        {"nothing here", false},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(snap_of({msg("Lan", text)}, " Minh Tran ").relevant, want) << text;
    }
    EXPECT_FALSE(
        snap_of({msg("Lan", "@  x")}, "  ").relevant); // a blank own name has no mention test
    EXPECT_TRUE(snap_of({msg("Lan", "plain"), msg("Tom", "x", true)}, std::nullopt).relevant);
    EXPECT_TRUE(snap_of({msg("Lan", "plain")}, "Minh Tran").relevant == false);
    EXPECT_TRUE(snap_of({msg("minh TRAN ", "plain")}, "Minh Tran").relevant); // own by name
    EXPECT_TRUE(snap_of({}, std::nullopt, true).relevant);
    EXPECT_FALSE(snap_of({}, std::nullopt).relevant);
}

TEST(ReminderSnapshot, WindowAuthorsAndSelfName) {
    std::vector<Message> many;
    for (int k = 1; k <= 45; ++k)
        many.push_back(msg("Lan", "m" + std::to_string(k)));
    many[2].text = "@here early"; // message 3 falls outside the window
    auto s = snap_of(many, "Minh");
    ASSERT_EQ(s.messages.size(), 40u);
    EXPECT_EQ(s.messages.front().text, "m6");
    EXPECT_EQ(s.messages.back().text, "m45");
    EXPECT_FALSE(s.relevant);

    auto blanks = snap_of({msg(" ", "mine", true), msg("", "theirs"), msg(" minh ", "also mine")},
                          std::nullopt);
    EXPECT_EQ(blanks.self_name, "Me");
    EXPECT_EQ(blanks.messages[0].author, "Me");
    EXPECT_EQ(blanks.messages[1].author, "#design");
    EXPECT_EQ(blanks.messages[2].author, " minh "); // no own name, so not own
    auto named = snap_of({msg(" minh ", "mine")}, "  Minh ");
    EXPECT_EQ(named.self_name, "Minh");
    EXPECT_TRUE(named.messages[0].is_self);
    EXPECT_EQ(named.messages[0].author, "Minh");
}

TEST(ReminderPassHelpers, PickModelRecentDoneApplyChange) {
    using V = std::vector<std::string>;
    EXPECT_EQ(rl::pick_model(" A ", V{"A"}), "A");
    EXPECT_EQ(rl::pick_model(" A ", V{"B", "C"}), "B");
    EXPECT_EQ(rl::pick_model(" A ", V{}), "A");
    EXPECT_EQ(rl::pick_model(" ", V{"B"}), "B");
    EXPECT_EQ(rl::pick_model("", V{}), std::nullopt);

    ActionItemStore store({});
    for (int k = 0; k < 12; ++k) {
        const auto id = store.add("done " + std::to_string(k), "slack:#a", "", "", 100 + k % 6);
        store.set_status(id, Status::done);
    }
    store.add("other", "slack:#b", "", "", 999);
    const auto recent = rl::recent_done(store, "slack:#a");
    ASSERT_EQ(recent.size(), 10u);
    EXPECT_EQ(recent[0].description, "done 5"); // newest first, store order among equals
    EXPECT_EQ(recent[1].description, "done 11");
    EXPECT_EQ(recent[9].description, "done 7");

    EXPECT_TRUE(rl::apply_change(store, {rl::ItemChange::Kind::Remove, 13, {}}));
    EXPECT_EQ(store.list().back().status, Status::cancelled);
    EXPECT_TRUE(rl::apply_change(store, {rl::ItemChange::Kind::Deadline, 13, "mai"}));
    EXPECT_EQ(store.list().back().deadline, "mai");
    EXPECT_FALSE(rl::apply_change(store, {rl::ItemChange::Kind::Done, 99, {}}));
}

TEST(LoopDriver, LateTicksAreDroppedAndTheGridKept) {
    const Instant start{};
    auto at = [&](double s) {
        return start +
               std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(s));
    };
    struct Case {
        double due, now, next;
    };
    for (const auto& c : std::vector<Case>{
             {0, 0.01, 1}, {1, 1.5, 2}, {2, 2.999, 3}, {3, 4.0, 5}, {4, 602.3, 603}}) {
        EXPECT_EQ(rl::next_due(start, at(c.due), at(c.now)), at(c.next)) << c.due << " " << c.now;
    }
}

// A scripted world: the focus, the reads, idle time, the model's answers.
struct World {
    bool enabled = true;
    bool exiting = false;
    std::uint64_t turned_off = 0;
    // Runs while the model is asked, before it answers.
    std::function<void()> while_asked;
    double idle = 0.0;
    std::optional<FocusSample> focus;
    std::function<std::optional<FocusSample>()> focus_script;
    std::vector<Message> messages{msg("Lan", "@here send the deck by 5pm")};
    int reads = 0;
    int cleanups = 0;
    int saves = 0;
    std::int64_t now = 1'000;
    std::vector<std::string> models{"m"};
    std::string configured = "m";
    std::deque<std::expected<rl::Detection, std::string>> detections;
    int detects = 0;
    // What the loop said of each check, in order.
    std::vector<std::optional<morvik_lib::reminder_state::CheckProblem>> reports;
    std::deque<std::vector<rl::ItemChange>> reconciliations;
    std::vector<std::vector<ActionItem>> reconciled_with;
    std::shared_ptr<ActionItemStore> store =
        std::make_shared<ActionItemStore>(std::vector<ActionItem>{});
};

class ScriptedDetector final : public rl::ActionDetector {
public:
    explicit ScriptedDetector(World& w) : m_w(w) {}
    std::expected<rl::Detection, std::string> detect(const rl::Snapshot&,
                                                     const std::vector<ActionItem>&) override {
        ++m_w.detects;
        if (m_w.while_asked) m_w.while_asked();
        if (m_w.detections.empty()) return std::vector<rl::DetectedDraft>{};
        auto d = m_w.detections.front();
        m_w.detections.pop_front();
        return d;
    }
    std::vector<rl::ItemChange> reconcile(const rl::Snapshot&,
                                          const std::vector<ActionItem>& items) override {
        m_w.reconciled_with.push_back(items);
        if (m_w.while_asked) m_w.while_asked();
        if (m_w.reconciliations.empty()) return {};
        auto c = m_w.reconciliations.front();
        m_w.reconciliations.pop_front();
        return c;
    }

private:
    World& m_w;
};

rl::LoopEnv scripted(World& w) {
    rl::LoopEnv env;
    env.enabled = [&w] { return w.enabled; };
    env.exiting = [&w] { return w.exiting; };
    env.times_turned_off = [&w] { return w.turned_off; };
    env.idle_seconds = [&w] { return w.idle; };
    env.clear_enhanced_ui = [&w] { ++w.cleanups; };
    env.sample_focus = [&w] { return w.focus_script ? w.focus_script() : w.focus; };
    env.read_one = [&w](SourceApp app) -> std::optional<rl::ReadResult> {
        ++w.reads;
        return rl::ReadResult{{"#design", app}, w.messages, "Minh", false, false};
    };
    env.unix_now = [&w] { return w.now; };
    env.load_config = [&w] {
        morvik_lib::config::Config c;
        c.model = w.configured;
        return c;
    };
    env.list_models = [&w](const morvik_lib::ai::Endpoint&, const morvik_lib::ai::CancelTest&) {
        return w.models;
    };
    env.make_detector = [&w](const morvik_lib::ai::Endpoint&, const std::string&,
                             morvik_lib::ai::CancelTest) -> std::unique_ptr<rl::ActionDetector> {
        return std::make_unique<ScriptedDetector>(w);
    };
    // A save that works: the store holds what it wrote, the additions included.
    env.persist_and_emit = [&w] {
        ++w.saves;
        w.store->mark_saved(w.store->list());
    };
    env.store = w.store;
    env.report_check = [&w](std::optional<morvik_lib::reminder_state::CheckProblem> p) {
        w.reports.push_back(std::move(p));
    };
    return env;
}

class LoopSteps : public ::testing::Test {
protected:
    void tick_for(int ticks, milliseconds step = milliseconds(1000)) {
        for (int k = 0; k < ticks; ++k) {
            m_t += step;
            m_loop.tick(m_t);
        }
    }
    World m_w;
    Instant m_t{};
    rl::ReminderLoop m_loop{scripted(m_w), Instant{}};
};

TEST_F(LoopSteps, DwellCaptureAndRefreshCadence) {
    m_w.focus = FocusSample{"design", k_whatsapp};
    m_loop.tick(m_t); // the stay begins at 0 s
    tick_for(4);      // 4 s: nothing yet
    EXPECT_EQ(m_w.reads, 0);
    tick_for(1); // 5 s: the edge capture
    EXPECT_EQ(m_w.reads, 1);
    EXPECT_EQ(m_loop.buffer().len(), 1u);
    tick_for(8);
    EXPECT_EQ(m_w.reads, 1);
    tick_for(1); // 9 ticks later: WhatsApp re-reads
    EXPECT_EQ(m_w.reads, 2);
    tick_for(10);
    EXPECT_EQ(m_w.reads, 3);

    m_w.focus = FocusSample{"design", k_slack}; // another app: a new stay
    tick_for(5);
    EXPECT_EQ(m_w.reads, 3);
    tick_for(1);
    EXPECT_EQ(m_w.reads, 4);
    tick_for(28);
    EXPECT_EQ(m_w.reads, 4);
    tick_for(1); // 29 ticks later on Slack
    EXPECT_EQ(m_w.reads, 5);

    m_w.focus = FocusSample{"other", k_slack};
    tick_for(4);
    m_w.focus = FocusSample{"third", k_slack}; // 4.9 s never reached 5
    tick_for(4);
    EXPECT_EQ(m_w.reads, 5);
    m_w.focus.reset();
    tick_for(40);
    EXPECT_EQ(m_w.reads, 5);
    EXPECT_LT(m_loop.refresh_counter(), 30u);
}

TEST_F(LoopSteps, MovedAwayDuringReadStoresNothing) {
    int served = 0;
    m_w.focus_script = [&]() -> std::optional<FocusSample> {
        // The sample taken right after the read names another conversation.
        if (m_w.reads > served) {
            served = m_w.reads;
            return FocusSample{"elsewhere", k_slack};
        }
        return FocusSample{"design", k_slack};
    };
    tick_for(6);
    EXPECT_EQ(m_w.reads, 1);
    EXPECT_EQ(m_loop.buffer().len(), 0u);
    EXPECT_TRUE(m_loop.tracker().captured); // no second edge capture in this stay
}

TEST_F(LoopSteps, PausesOnDisabledAndIdle) {
    m_w.enabled = false;
    m_w.focus = FocusSample{"design", k_slack};
    tick_for(10);
    EXPECT_EQ(m_w.cleanups, 1);
    EXPECT_EQ(m_w.reads, 0);
    EXPECT_EQ(m_loop.active_secs(), 0.0);
    m_w.enabled = true;
    tick_for(5);
    EXPECT_EQ(m_w.reads, 0);
    tick_for(1); // 5 s after the pause ended
    EXPECT_EQ(m_w.reads, 1);

    for (double idle : {std::nan(""), std::numeric_limits<double>::infinity(), 299.9}) {
        m_w.idle = idle;
        tick_for(1);
        EXPECT_EQ(m_w.cleanups, 1) << idle;
    }
    m_w.idle = 300.0;
    tick_for(3);
    EXPECT_EQ(m_w.cleanups, 2);
    EXPECT_FALSE(m_loop.tracker().current);
    m_w.idle = 0;
    tick_for(5);
    EXPECT_EQ(m_w.reads, 1);
    tick_for(1);
    EXPECT_EQ(m_w.reads, 2);
}

TEST_F(LoopSteps, ActiveTimeIsCappedAndRunsOnePass) {
    tick_for(1, milliseconds(600'000)); // a sleeping machine counts 2 s
    EXPECT_EQ(m_loop.active_secs(), 2.0);
    tick_for(296);
    EXPECT_EQ(m_loop.passes(), 0u);
    m_w.enabled = false;
    tick_for(7200); // two hours of pause add nothing
    m_w.enabled = true;
    tick_for(1);
    EXPECT_EQ(m_loop.passes(), 0u);
    tick_for(1);
    EXPECT_EQ(m_loop.passes(), 1u);
    EXPECT_EQ(m_loop.active_secs(), 0.0);
}

// The machine sleeps between ticks and while the model answers: the wall clock leaps, the loop's
// steady time does not. The leaps bring no pass forward, and what the pass finds carries the
// wall time of the answer, not of the pass's start.
TEST_F(LoopSteps, WallClockLeapsAddNoActivityAndStampTheItemWhenFound) {
    m_w.focus = FocusSample{"design", k_slack};
    tick_for(6);
    ASSERT_EQ(m_loop.buffer().len(), 1u);
    for (int k = 0; k < 293; ++k) {
        m_w.now += 3600;
        tick_for(1);
    }
    EXPECT_EQ(m_loop.passes(), 0u);
    m_w.detections.push_back(
        std::vector<rl::DetectedDraft>{{"Send the deck", "5pm", "Lan", false}});
    const std::int64_t asked_at = m_w.now;
    m_w.while_asked = [&] { m_w.now = asked_at + 8 * 3600; };
    tick_for(1);
    ASSERT_EQ(m_loop.passes(), 1u);
    const auto items = m_w.store->list();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].detected_at, asked_at + 8 * 3600);
}

TEST_F(LoopSteps, PassAddsReconcilesAndSaves) {
    m_w.focus = FocusSample{"design", k_slack};
    tick_for(6);
    ASSERT_EQ(m_loop.buffer().len(), 1u);
    m_w.detections.push_back(std::vector<rl::DetectedDraft>{
        {"Send the deck", "5pm", "Lan", false}, {"Book the room", "in 2 hours", "", true}});
    tick_for(294);
    ASSERT_EQ(m_loop.passes(), 1u);
    auto items = m_w.store->list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].source, "slack:#design");
    EXPECT_EQ(items[0].detected_at, 1'000);
    EXPECT_EQ(m_w.saves, 1); // reconciliation changed nothing
    ASSERT_EQ(m_w.reconciled_with.size(), 1u);
    EXPECT_EQ(m_w.reconciled_with[0].size(), 2u);

    // Unchanged content: no second detection; the deadline of a tracked item moves only for
    // a non-relative draft, and reconciliation runs again.
    m_w.detections.push_back(std::vector<rl::DetectedDraft>{{"send the deck", "6pm", "", false}});
    m_w.reconciliations.push_back(
        {{rl::ItemChange::Kind::Done, items[0].id, {}}, {rl::ItemChange::Kind::Done, 77, {}}});
    tick_for(300);
    EXPECT_EQ(m_loop.last_pass().added, 0u);
    EXPECT_EQ(m_loop.last_pass().reconciled, 1u); // the unknown id is not counted
    EXPECT_EQ(m_w.store->list()[0].status, Status::done);
    EXPECT_EQ(m_w.store->list()[0].deadline, "5pm");
    EXPECT_EQ(m_w.saves, 2);
    EXPECT_EQ(m_w.detections.size(), 1u); // not asked
    m_w.detections.clear();

    // New content: detection again. A relative deadline never replaces a tracked one; a fixed
    // one does, without a save of its own.
    m_w.messages.push_back(msg("Lan", "room at 3 then"));
    tick_for(30); // the Slack refresh capture
    m_w.detections.push_back(
        std::vector<rl::DetectedDraft>{{"Book the room", "in 1 hour", "", true}});
    tick_for(270);
    EXPECT_EQ(m_loop.passes(), 3u);
    EXPECT_EQ(m_loop.last_pass().added, 0u);
    EXPECT_EQ(m_w.store->list()[1].deadline, "in 2 hours");
    m_w.messages.push_back(msg("Lan", "no, 4"));
    tick_for(30);
    m_w.detections.push_back(std::vector<rl::DetectedDraft>{{"book the ROOM", "4pm", "", false}});
    tick_for(270);
    EXPECT_EQ(m_w.store->list()[1].deadline, "4pm");
    EXPECT_EQ(m_w.saves, 2);

    // A draft naming a done item finds no tracked item: it is counted as added and saved,
    // although the store keeps one item.
    m_w.messages.push_back(msg("Lan", "deck again?"));
    tick_for(30);
    m_w.detections.push_back(std::vector<rl::DetectedDraft>{{"Send the deck", "5pm", "", false}});
    tick_for(270);
    EXPECT_EQ(m_loop.last_pass().added, 1u);
    EXPECT_EQ(m_w.store->list().size(), 2u);
    EXPECT_EQ(m_w.saves, 3);

    // One the user dismissed stays dismissed when the model finds it again.
    ASSERT_TRUE(m_w.store->remove(items[1].id));
    m_w.messages.push_back(msg("Lan", "room?"));
    tick_for(30);
    m_w.detections.push_back(std::vector<rl::DetectedDraft>{{"Book the room", "4pm", "", false}});
    tick_for(270);
    EXPECT_EQ(m_loop.last_pass().added, 0u);
    EXPECT_EQ(m_w.store->list().size(), 1u);
    EXPECT_EQ(m_w.saves, 3);
}

TEST_F(LoopSteps, NoModelOrFailedDetectionLeavesTheConversationChanged) {
    m_w.focus = FocusSample{"design", k_slack};
    tick_for(6);
    m_w.models.clear();
    m_w.configured.clear();
    EXPECT_FALSE(m_loop.run_pass().ran);
    EXPECT_EQ(m_loop.buffer().needs_detection().size(), 1u);
    m_w.configured = " m ";
    EXPECT_TRUE(m_loop.run_pass().ran); // a configured model is used when none is listed
    EXPECT_EQ(m_loop.buffer().needs_detection().size(), 0u);

    m_w.messages.push_back(msg("Lan", "more"));
    m_loop.capture_frontmost(*m_w.focus, "refresh");
    m_w.detections.push_back(std::unexpected(std::string("AI call timed out after 120s")));
    m_loop.run_pass();
    EXPECT_EQ(m_loop.buffer().needs_detection().size(), 1u);
}

// An answer that could not be read is no "no tasks": the conversation stays to be asked, at the
// next pass, then two and four passes on, and after four such answers once its messages change.
// What was read before a cut is kept. The window is told why until a check reads.
TEST_F(LoopSteps, AnUnreadableAnswerIsAskedAgainWithABackoff) {
    using Kind = rl::Unreadable::Kind;
    const auto unreadable = [](Kind kind, std::vector<rl::DetectedDraft> drafts = {}) {
        rl::Detection d(std::move(drafts));
        d.unreadable = rl::Unreadable{kind, 2, 7};
        return d;
    };
    m_w.focus = FocusSample{"design", k_slack};
    tick_for(6);
    ASSERT_EQ(m_loop.buffer().len(), 1u);
    m_w.focus.reset();
    m_w.detections.push_back(unreadable(Kind::cut, {{"Send the deck", "5pm", "Lan", false}}));
    for (int k = 0; k < 4; ++k)
        m_w.detections.push_back(unreadable(Kind::syntax));
    std::vector<int> asked_at; // the passes that asked
    for (int pass = 1; pass <= 12; ++pass) {
        const int before = m_w.detects;
        tick_for(300);
        ASSERT_EQ(m_loop.passes(), static_cast<std::uint64_t>(pass));
        if (m_w.detects > before) asked_at.push_back(pass);
    }
    EXPECT_EQ(asked_at, (std::vector<int>{1, 2, 4, 8}));
    ASSERT_EQ(m_w.store->list().size(), 1u); // the task before the cut
    EXPECT_EQ(m_w.store->list()[0].description, "Send the deck");
    ASSERT_EQ(m_w.reports.size(), 4u);
    EXPECT_EQ(m_w.reports[0],
              (morvik_lib::reminder_state::CheckProblem{"slack:#design", "cut", 2, 7, true}));
    EXPECT_EQ(m_w.reports[2]->kind, "syntax");
    EXPECT_TRUE(m_w.reports[2]->retrying);
    EXPECT_FALSE(m_w.reports[3]->retrying); // the tries for these messages are spent
    EXPECT_EQ(m_w.detections.size(), 1u);
    EXPECT_TRUE(m_loop.buffer().needs_detection().empty());

    // New messages: asked at once; an answer that reads clears what the window says.
    m_w.detections.clear();
    m_w.messages.push_back(msg("Lan", "and the notes"));
    m_w.focus = FocusSample{"design", k_slack};
    m_loop.capture_frontmost(*m_w.focus, "refresh");
    m_w.detections.push_back(std::vector<rl::DetectedDraft>{});
    m_loop.run_pass();
    EXPECT_EQ(m_w.reports.back(), std::nullopt);
    EXPECT_TRUE(m_loop.buffer().needs_detection().empty());
    EXPECT_EQ(m_loop.last_pass().unreadable, 0u);
}

// A stop during the pass (reminders turned off, or off and on again, or a quit) drops what the
// model answers after it, whole: nothing is stored or saved, the conversation stays to be asked
// about, and no backend error is logged.
TEST_F(LoopSteps, AnAnswerAfterAStopIsNotStored) {
    const std::vector<std::pair<std::string, std::function<void(World&)>>> stops = {
        {"turned off",
         [](World& w) {
             w.enabled = false;
             ++w.turned_off;
         }},
        {"turned off and on again", [](World& w) { ++w.turned_off; }},
        {"quitting", [](World& w) { w.exiting = true; }},
    };
    m_w.focus = FocusSample{"design", k_slack};
    tick_for(6);
    for (const auto& [name, stop] : stops) {
        morvik_lib::logbuf::clear_logs();
        m_w.detections.push_back(
            std::vector<rl::DetectedDraft>{{"Send the deck", "5pm", "Lan", false}});
        m_w.while_asked = [&, stop = stop] { stop(m_w); };
        const auto pass = m_loop.run_pass();
        EXPECT_EQ(pass.added, 0u) << name;
        EXPECT_TRUE(m_w.store->list().empty()) << name;
        EXPECT_EQ(m_w.saves, 0) << name;
        EXPECT_EQ(m_loop.buffer().needs_detection().size(), 1u) << name;
        EXPECT_TRUE(m_w.reconciled_with.empty()) << name;
        for (const auto& e : morvik_lib::logbuf::get_logs())
            EXPECT_NE(e.level, "warn") << name << ": " << e.msg;
        m_w.enabled = true;
        m_w.exiting = false;
    }

    // Turned on again, the next pass asks afresh; a stop during reconciliation changes nothing.
    m_w.while_asked = nullptr;
    m_w.detections.push_back(
        std::vector<rl::DetectedDraft>{{"Send the deck", "5pm", "Lan", false}});
    EXPECT_EQ(m_loop.run_pass().added, 1u);
    const auto id = m_w.store->list().at(0).id;
    m_w.messages.push_back(msg("Lan", "done?"));
    m_loop.capture_frontmost(*m_w.focus, "refresh");
    m_w.reconciliations.push_back({{rl::ItemChange::Kind::Done, id, {}}});
    m_w.while_asked = [&, before = m_w.reconciled_with.size()] {
        if (m_w.reconciled_with.size() > before) m_w.enabled = false;
    };
    EXPECT_EQ(m_loop.run_pass().reconciled, 0u);
    EXPECT_EQ(m_w.store->list().at(0).status, Status::pending);
}

} // namespace

namespace {

// Slack in front on its channel, with a line that asks the user.
void front_channel(framework::Json& scene) {
    scene["frontmost"] = 100;
    scene_support::at_id(scene, "win")["frame"] = {{"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}};
    scene_support::at_id(scene, "last-text")["value"] = "@here I can take it after lunch";
}

// The real environment: the simulated desktop, the Slack channel, the fake model server and
// the application's store and events; only the enabled flag is the test's.
class LoopOnScene : public scene_support::SceneTest {
protected:
    void SetUp() override {
        auto server = fake_llm::Server::start();
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        shell_support::write_file(m_home.file("config.json"),
                                  framework::Json{{"version", 2},
                                                  {"onboarded", true},
                                                  {"endpoint", m_server->base_url()},
                                                  {"model", "qwen"}}
                                      .dump());
        load_fixture("slack_focus.json", front_channel);
        ASSERT_TRUE(m_app.host->listen("reminder", "action-items-changed"));
        ASSERT_EQ(m_app.start(), 0);
    }
    // Six seconds on the channel: it is captured once, as "Me", for detection.
    static void dwell(rl::ReminderLoop& loop, Instant& t) {
        for (int k = 0; k < 6; ++k, t += seconds(1))
            loop.tick(t);
        ASSERT_EQ(loop.buffer().len(), 1u);
        const auto held = loop.buffer().needs_detection();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].conv.key(), "slack:design");
        EXPECT_EQ(held[0].self_name, "Me");
    }
    // The real environment with reminders on and the user at the keyboard.
    rl::LoopEnv enabled_env() {
        auto env = rl::real_env(m_app.handle());
        env.enabled = [] { return true; };
        env.idle_seconds = [] { return 0.0; };
        return env;
    }
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
    std::unique_ptr<fake_llm::Server> m_server;
};

TEST_F(LoopOnScene, DwellCapturesAndAPassAddsThenReconciles) {
    rl::ReminderLoop loop(enabled_env(), Instant{});
    m_server->set_route("GET", "/v1/models", {fake_llm::models_reply({"llama", "qwen"})});
    m_server->set_route(
        "POST", "/v1/chat/completions",
        {fake_llm::chat_reply(
             {R"([{"task": "Review the onboarding copy", "deadline": "after lunch",)",
              R"( "from": "Sara"}])"}),
         fake_llm::chat_reply({"NONE"}), fake_llm::chat_reply({"DONE: 1"})});
    Instant t{};
    ASSERT_NO_FATAL_FAILURE(dwell(loop, t));

    for (int k = 0; k < 295; ++k, t += seconds(1))
        loop.tick(t); // 300 s since the first tick
    ASSERT_EQ(loop.passes(), 1u);
    auto stored = shell_support::read_file(m_home.file("action_items.json"));
    auto items = framework::parse_json_strict(stored);
    ASSERT_TRUE(items) << stored;
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0]["description"], "Review the onboarding copy");
    EXPECT_EQ((*items)[0]["source"], "slack:design");
    EXPECT_EQ((*items)[0]["assigner"], "Sara");
    EXPECT_EQ(m_app.event_names("reminder"), std::vector<std::string>{"action-items-changed"});

    for (int k = 0; k < 300; ++k, t += seconds(1))
        loop.tick(t);
    ASSERT_EQ(loop.passes(), 2u);
    items =
        framework::parse_json_strict(shell_support::read_file(m_home.file("action_items.json")));
    EXPECT_EQ((*items)[0]["status"], "done");
    EXPECT_EQ(m_app.event_names("reminder").size(), 2u);
    // One detection and two reconciliations (the tray's poller also asks for the models).
    std::size_t chats = 0;
    for (const auto& r : m_server->requests())
        chats += r.target == "/v1/chat/completions" ? 1 : 0;
    EXPECT_EQ(chats, 3u);
}

// A pass's save that fails is logged, announces nothing and leaves the list as the file holds
// it, with the task found kept for the next save.
TEST_F(LoopOnScene, AFailedSaveKeepsWhatTheFileHoldsAndTheTasksFound) {
    auto store = m_app.handle().state<ActionItemStore>();
    ASSERT_TRUE(store);
    store->add("Saved task", "slack:design", "", "", 0);
    rl::persist_and_emit(m_app.handle(), *store);
    const auto saved = store->list();
    ASSERT_EQ(m_app.event_names("reminder").size(), 1u);
    const auto temp = m_home.file("action_items.json.tmp." + std::to_string(::getpid()));
    std::filesystem::create_directories(temp / "blocker");
    store->add("Unsaved task", "slack:design", "", "", 0);
    const auto found = store->list().back();
    store->set_status(saved[0].id, Status::done);
    rl::persist_and_emit(m_app.handle(), *store);
    auto kept = saved;
    kept.push_back(found);
    EXPECT_EQ(store->list(), kept);
    EXPECT_EQ(m_app.event_names("reminder").size(), 1u);
    bool logged = false;
    for (const auto& e : morvik_lib::logbuf::get_logs()) {
        logged |= e.level == "ERROR" && e.msg == "[reminder] persist failed: write action items: " +
                                                     temp.string() + ": Is a directory";
    }
    EXPECT_TRUE(logged);
}

// The disk full while a pass finds a task: the task waits in memory, unannounced, and the next
// pass saves it before it asks the model anything, and announces it then.
TEST_F(LoopOnScene, ATaskFoundWhileTheDiskIsFullIsSavedByTheNextPass) {
    rl::ReminderLoop loop(enabled_env(), Instant{});
    m_server->set_route("GET", "/v1/models", {fake_llm::models_reply({"qwen"})});
    m_server->set_route(
        "POST", "/v1/chat/completions",
        {fake_llm::chat_reply(
             {R"([{"task": "Review the onboarding copy", "deadline": "after lunch",)",
              R"( "from": "Sara"}])"}),
         fake_llm::chat_reply({"NONE"}), fake_llm::chat_reply({"NONE"})});
    Instant t{};
    ASSERT_NO_FATAL_FAILURE(dwell(loop, t));
    const auto file = m_home.file("action_items.json");
    {
        shell_support::FileSizeLimit full(16);
        for (int k = 0; k < 295; ++k, t += seconds(1))
            loop.tick(t);
    }
    ASSERT_EQ(loop.passes(), 1u);
    auto store = m_app.handle().state<ActionItemStore>();
    ASSERT_EQ(store->unsaved_additions(), 1u);
    EXPECT_EQ(store->list().size(), 1u);
    const std::string before = shell_support::read_file(file);
    EXPECT_TRUE(before.empty() || framework::parse_json_strict(before)->empty()) << before;
    EXPECT_TRUE(m_app.event_names("reminder").empty());

    for (int k = 0; k < 300; ++k, t += seconds(1))
        loop.tick(t);
    ASSERT_EQ(loop.passes(), 2u);
    auto items = framework::parse_json_strict(shell_support::read_file(file));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0]["description"], "Review the onboarding copy");
    EXPECT_EQ(store->unsaved_additions(), 0u);
    EXPECT_EQ(m_app.event_names("reminder"), std::vector<std::string>{"action-items-changed"});
    EXPECT_EQ(loop.last_pass().saves, 1u);
}

// A detection the server cut short, or answered with an error event, is a failed call: nothing
// of the half reply is stored, and the conversation is asked about again at the next pass.
TEST_F(LoopOnScene, ADetectionCutShortOrAnErrorEventStoresNothing) {
    rl::ReminderLoop loop(enabled_env(), Instant{});
    const std::string item =
        R"([{"task": "Review the onboarding copy", "deadline": "after lunch", "from": "Sara"})";
    fake_llm::Reply cut;
    cut.headers = {{"Content-Type", "text/event-stream"}};
    cut.steps = {{"data: " + fake_llm::chunk_json(item) + "\n\n"},
                 {"data: " + fake_llm::chunk_json("") + "\n\n"}};
    fake_llm::Reply error_event = cut;
    error_event.steps = {{"data: " + fake_llm::chunk_json(item) + "\n\n"},
                         {"data: {\"error\":{\"code\":500,\"message\":\"Compute "
                          "error.\",\"type\":\"server_error\"}}\n\n"}};
    m_server->set_route("GET", "/v1/models", {fake_llm::models_reply({"qwen"})});
    m_server->set_route("POST", "/v1/chat/completions",
                        {cut, error_event, fake_llm::chat_reply({item + "]"})});
    Instant t{};
    ASSERT_NO_FATAL_FAILURE(dwell(loop, t));
    for (std::size_t pass = 1; pass <= 3; ++pass) {
        for (int k = 0; k < 1000 && loop.passes() < pass; ++k)
            loop.tick(t += seconds(1));
        ASSERT_EQ(loop.passes(), pass);
        const std::string stored = shell_support::read_file(m_home.file("action_items.json"));
        if (pass < 3) {
            EXPECT_EQ(loop.buffer().needs_detection().size(), 1u) << pass;
            EXPECT_TRUE(stored.empty() || framework::parse_json_strict(stored)->empty())
                << pass << ": " << stored;
        } else {
            EXPECT_EQ(loop.buffer().needs_detection().size(), 0u);
            const auto items = framework::parse_json_strict(stored);
            ASSERT_TRUE(items) << stored;
            ASSERT_EQ(items->size(), 1u);
            EXPECT_EQ((*items)[0]["description"], "Review the onboarding copy");
        }
    }
}

// Turning reminders off while a detection waits on the server closes its connection at once and
// stores nothing; turned on again, the next pass asks afresh and stores what the server says.
TEST_F(LoopOnScene, TurningRemindersOffClosesTheDetectionInFlight) {
    std::atomic<bool> on = true;
    std::atomic<std::uint64_t> turned_off = 0;
    auto env = enabled_env();
    env.enabled = [&] { return on.load(); };
    env.times_turned_off = [&] { return turned_off.load(); };
    rl::ReminderLoop loop(std::move(env), Instant{});
    const std::string item =
        R"([{"task": "Review the onboarding copy", "deadline": "after lunch", "from": "Sara"}])";
    fake_llm::Reply silent;
    silent.headers = {{"Content-Type", "text/event-stream"}};
    silent.ending = fake_llm::Ending::hang;
    m_server->set_route("GET", "/v1/models", {fake_llm::models_reply({"qwen"})});
    m_server->set_route("POST", "/v1/chat/completions", {silent, fake_llm::chat_reply({item})});
    Instant t{};
    ASSERT_NO_FATAL_FAILURE(dwell(loop, t));

    auto pass = std::async(std::launch::async, [&] { return loop.run_pass(); });
    const auto chat = [&]() -> std::optional<std::uint64_t> {
        for (const auto& r : m_server->requests()) {
            if (r.target == "/v1/chat/completions") return r.connection;
        }
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!chat() && std::chrono::steady_clock::now() < deadline &&
           pass.wait_for(milliseconds(1)) != std::future_status::ready) {}
    const auto connection = chat();
    on = false;
    ++turned_off;
    ASSERT_TRUE(connection) << "the detection was not sent";
    ASSERT_EQ(pass.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(m_server->wait_for_client_close(*connection, milliseconds(2000)));
    EXPECT_EQ(pass.get().added, 0u);
    const std::string stored = shell_support::read_file(m_home.file("action_items.json"));
    EXPECT_TRUE(stored.empty() || framework::parse_json_strict(stored)->empty()) << stored;
    EXPECT_EQ(loop.buffer().needs_detection().size(), 1u);

    on = true;
    EXPECT_EQ(loop.run_pass().added, 1u);
    const auto items =
        framework::parse_json_strict(shell_support::read_file(m_home.file("action_items.json")));
    ASSERT_TRUE(items && items->size() == 1u);
    EXPECT_EQ((*items)[0]["description"], "Review the onboarding copy");
}

// A window whose tree loops is captured like any other: the ticks return and the loop goes on.
TEST_F(LoopOnScene, ALoopingWindowIsCapturedAndTheTicksGoOn) {
    load_fixture("slack_focus.json", [](framework::Json& scene) {
        front_channel(scene);
        scene_support::add_group_of(scene, "win", {"win", "win"});
        scene_support::add_group_of(scene, "channel-list", {"channel-list", "win"});
    });
    rl::ReminderLoop loop(enabled_env(), Instant{});
    Instant t{};
    ASSERT_NO_FATAL_FAILURE(dwell(loop, t));
    const auto held = loop.buffer().needs_detection();
    EXPECT_EQ(held[0].messages.back().text, "@here I can take it after lunch");
    for (int k = 0; k < 30; ++k, t += seconds(1))
        loop.tick(t); // refreshes on the cadence
    EXPECT_GT(loop.captures_started(), 1u);
}

} // namespace

namespace {

// Off, the loop sleeps after its first tick; the wake that turns reminders on starts it again
// at once (the minute-long waits of the rest would not do).
TEST(ReminderLoopDriver, TurnedOnItTicksAgainAtOnce) {
    shell_support::TempConfigHome home;
    shell_support::write_file(home.file("config.json"), R"({"version":2,"onboarded":true})");
    shell_support::HeadlessApp app;
    ASSERT_EQ(app.start(), 0);
    const auto handle = app.handle();
    ASSERT_TRUE(shell_support::eventually(*app.host, [&] { return rl::ticks_run(handle) > 0; }));
    auto runtime = handle.state<morvik_lib::reminder_state::ReminderRuntime>();
    ASSERT_TRUE(runtime);
    morvik_lib::config::Config on;
    on.reminder.enabled = true;
    on.reminder.time = "17:30";
    runtime->apply(on);
    const auto before = rl::ticks_run(handle);
    runtime->wake();
    EXPECT_TRUE(
        shell_support::eventually(*app.host, [&] { return rl::ticks_run(handle) >= before + 2; }));
}

} // namespace
