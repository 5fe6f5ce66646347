/*
 * Turns the conversation the user is looking at into tracked tasks. Each tick follows the focus,
 * captures a conversation into a buffer once it has been in front long enough, and starts a pass
 * when enough active time has added up. A pass asks the model for tasks in the changed
 * conversations, then asks what has become of the tracked ones, and saves the store after each of
 * the two stages that changed something. A conversation is marked as detected only after a
 * readable answer or when its retries are spent, so failed or stopped work comes up again. The
 * outside world is reached through the callbacks of `LoopEnv`, which `real_env` connects to the
 * app.
 */
#include "reminders/reminder_loop.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/channel.hpp"
#include "platform/events.hpp"
#include "reminders/action_detect.hpp"
#include "reminders/reminder_cmds.hpp"
#include "reminders/reminder_relevance.hpp"
#include "reminders/reminder_state.hpp"

namespace morvik_lib::reminder_loop {
namespace {

using action_items::ActionItem;
using action_items::ActionItemStore;
using action_items::Status;
using reminder_identity::SourceApp;

const std::string k_log_target = "morvik_lib::reminder_loop";

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    logbuf::logger(k_log_target)->debug(f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    logbuf::logger(k_log_target)->info(f, std::forward<Args>(args)...);
}

// Author given to the user's own messages when no own name is known or it is blank.
constexpr std::string_view k_fallback_self = "Me";

// The one author of a direct message who is not the peer named by the title.
std::optional<std::string> dm_own_name(std::string_view title, std::string_view dm_marker,
                                       const std::vector<model::Message>& messages) {
    std::string_view peer = text_utf8::trim(title);
    // An empty marker matches each title and removes nothing, so apps without a marker pass
    // through here unchanged.
    if (peer.ends_with(dm_marker)) peer.remove_suffix(dm_marker.size());
    peer = text_utf8::trim(peer);
    if (peer.empty()) return std::nullopt;
    const std::string peer_lower = text_utf8::to_lower(peer);
    std::vector<std::string> kept;
    std::vector<std::string> kept_lower;
    for (const auto& m : messages) {
        const std::string_view author = text_utf8::trim(m.author);
        if (author.empty()) continue;
        std::string lower = text_utf8::to_lower(author);
        // Compared in lower case but kept as first written: with the title "Ann" and the authors
        // "ann", "Bob" and "bob", only "Bob" is kept.
        if (lower == peer_lower || std::ranges::find(kept_lower, lower) != kept_lower.end())
            continue;
        kept.emplace_back(author);
        kept_lower.push_back(std::move(lower));
    }
    // With no other author, or with two different ones, the user cannot be told apart, so no name
    // is given.
    if (kept.size() != 1) return std::nullopt;
    return kept.front();
}

// The answer is a number of ticks, compared with `m_refresh`. The slow value also holds while
// nothing is in front or the dwell time is not reached.
std::uint32_t refresh_cadence(const focus::DwellTracker& tracker) {
    if (!tracker.current || tracker.dwell_secs < ReminderLoop::k_dwell)
        return ReminderLoop::k_slow_refresh;
    return tracker.current->source->channel->spec().slow_refresh ? ReminderLoop::k_slow_refresh
                                                                 : ReminderLoop::k_fast_refresh;
}

} // namespace

// The channel calls come in as functions, so these decisions do not depend on a live window.
// Nullopt means that nothing usable was read: no read at all, an untrusted one, or one without a
// conversation title.
std::optional<ReadResult> read_from(SourceApp app, const ChannelRead& read,
                                    const std::function<std::optional<std::string>()>& self_name) {
    auto r = read();
    if (!r) return std::nullopt;
    const std::string_view dm_marker = app->channel->spec().dm_title_marker;
    bool is_dm = false;
    bool always_relevant = false;
    // With a title marker, the title decides what is a direct message, and only direct messages
    // are relevant without further tests. Without one, the read's own kind decides, and each
    // conversation of the app counts as relevant.
    if (!dm_marker.empty()) {
        is_dm = r->conversation && r->conversation->find(dm_marker) != std::string::npos;
        always_relevant = is_dm;
    } else {
        is_dm = r->kind == channel::ConversationKind::Dm;
        always_relevant = true;
    }
    // Three sources in order: the name in the read, the channel's own lookup, and last a deduction
    // from the authors. The deduction needs a direct message, since a group can have many authors
    // besides the user.
    std::optional<std::string> own = r->current_user;
    if (!own) own = self_name();
    if (!own && is_dm && r->conversation)
        own = dm_own_name(*r->conversation, dm_marker, r->messages);

    if (!r->trusted) {
        debug("[reminder] read dropped — {}", "untrusted read (Accessibility permission missing?)");
        return std::nullopt;
    }
    if (!r->conversation || text_utf8::trim(*r->conversation).empty()) {
        debug("[reminder] read dropped — {}", "empty conversation label (window title unparsed?)");
        return std::nullopt;
    }
    // The title is trimmed before it enters the key, so stray spaces do not split one conversation
    // into two.
    return ReadResult{{std::string(text_utf8::trim(*r->conversation)), app},
                      std::move(r->messages),
                      std::move(own),
                      always_relevant,
                      is_dm};
}

std::optional<ReadResult> read_one(SourceApp app) {
    const channel::Channel* ch = app->channel;
    return read_from(
        app, [ch] { return ch->read(channel::Scope::Auto); }, [ch] { return ch->self_name(); });
}

// The order of steps matters: own messages are flagged first, relevance is judged on the real
// author names, and only then are the authors rewritten for display.
Snapshot build_snapshot(ReadResult read) {
    auto& messages = read.messages;
    for (auto& m : messages) {
        // A flag the channel has already set is kept; the name comparison can only add to it.
        if (!m.is_self) m.is_self = reminder_identity::is_self(m.author, read.self_name);
    }
    // Cuts from the front, so the last `k_message_window` messages remain. The relevance test
    // below sees only these.
    if (messages.size() > snapshot_buffer::k_message_window) {
        messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(
                                                              snapshot_buffer::k_message_window));
    }
    const bool relevant =
        reminder_relevance::is_relevant(messages, read.self_name, read.always_relevant);
    std::string display(k_fallback_self);
    if (read.self_name) {
        const std::string_view own = text_utf8::trim(*read.self_name);
        if (!own.empty()) display = std::string(own);
    }
    for (auto& m : messages) {
        // Own messages get one uniform name, and a message without an author gets the conversation
        // title, which in a direct message names the peer.
        if (m.is_self)
            m.author = display;
        else if (text_utf8::trim(m.author).empty())
            m.author = read.conv.conversation;
    }
    // The conversation is moved only here because the loop above still reads its title.
    return Snapshot{std::move(read.conv), std::move(messages), std::move(display), relevant,
                    read.is_dm};
}

// Relevant is set to true because `capture_frontmost` puts only relevant conversations into the
// buffer.
Snapshot snapshot_from(const snapshot_buffer::ConvSnapshot& held) {
    return Snapshot{held.conv, held.messages, held.self_name, true, held.is_dm};
}

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return std::max<std::int64_t>(0, secs);
}

std::int64_t clock_now(const framework::AppHandle& app) { return unix_seconds(app.clock().now()); }

// The configured name wins if it is listed or if the list is empty, as an empty list says nothing
// against it. With "a" configured and "b", "c" listed the answer is "b"; a blank setting also
// takes the first one listed. Nullopt needs both to be empty.
std::optional<std::string> pick_model(const std::string& configured,
                                      const std::vector<std::string>& listed) {
    const std::string trimmed(text_utf8::trim(configured));
    if (!trimmed.empty()) {
        if (listed.empty() || std::ranges::find(listed, trimmed) != listed.end()) return trimmed;
        return listed.front();
    }
    if (listed.empty()) return std::nullopt;
    return listed.front();
}

std::vector<ActionItem> recent_done(const ActionItemStore& store, const std::string& key) {
    std::vector<ActionItem> done;
    for (auto& item : store.list()) {
        if (item.source == key && item.status == Status::done) done.push_back(std::move(item));
    }
    // Newest detection first, not newest completion; equal times keep the store's order. Only the
    // first ten go to the model.
    std::ranges::stable_sort(done, std::greater<>{}, &ActionItem::detected_at);
    if (done.size() > 10) done.resize(10);
    return done;
}

// `run_reconcile_snapshot` counts the true answers, and a save follows only if there were some.
// Remove sets the status to cancelled and goes through the same call as the other status changes.
bool apply_change(ActionItemStore& store, const ItemChange& change) {
    switch (change.kind) {
    case ItemChange::Kind::Done: return store.set_status(change.id, Status::done);
    case ItemChange::Kind::Remove: return store.set_status(change.id, Status::cancelled);
    case ItemChange::Kind::Reopen: return store.set_status(change.id, Status::pending);
    case ItemChange::Kind::Deadline: return store.set_deadline(change.id, change.deadline);
    }
    return false;
}

// A failed save is only logged here. Additions that were not saved stay in the store, and
// `run_pass` tries them again at its start.
void persist_and_emit(const framework::AppHandle& app, ActionItemStore& store) {
    if (auto saved = reminder_cmds::persist_and_notify(app, store); !saved) {
        logbuf::error(k_log_target, "[reminder] persist failed: {}", saved.error());
    }
}

// The callbacks keep their own copy of the app handle, and those that need the runtime state look
// it up at each call. Without that state, reminders count as turned off.
LoopEnv real_env(const framework::AppHandle& app) {
    LoopEnv env;
    env.enabled = [app] {
        auto rt = app.state<reminder_state::ReminderRuntime>();
        return rt && rt->enabled();
    };
    env.idle_seconds = [] { return platform::events::seconds_since_last_input(); };
    env.clear_enhanced_ui = [] { channel::clear_enhanced_ui(); };
    env.sample_focus = [] { return focus::sample_focus(); };
    env.read_one = [](SourceApp source) { return read_one(source); };
    env.unix_now = [app] { return clock_now(app); };
    env.load_config = [app] { return config::load(app); };
    env.exiting = [app] { return app.exiting(); };
    env.times_turned_off = [app] {
        auto rt = app.state<reminder_state::ReminderRuntime>();
        return rt ? rt->times_turned_off() : 0;
    };
    env.list_models = [](const ai::Endpoint& endpoint, const ai::CancelTest& stop) {
        return ai::check_health(endpoint, stop).models;
    };
    env.make_detector = [](const ai::Endpoint& endpoint, const std::string& model,
                           ai::CancelTest stop) -> std::unique_ptr<ActionDetector> {
        return std::make_unique<action_detect::RealDetector>(endpoint, model, std::move(stop));
    };
    // Looked up once, here, unlike the runtime state. While it is null, `run_pass` returns before
    // it does any work.
    env.store = app.state<ActionItemStore>();
    env.persist_and_emit = [app, store = env.store] {
        if (store) persist_and_emit(app, *store);
    };
    // The window reads the state again on the list's event.
    env.report_check = [app](std::optional<reminder_state::CheckProblem> problem) {
        auto last = app.state<reminder_state::LastCheck>();
        // The event depends on the answer of `set`, so not each report makes the window read
        // again.
        if (last && last->set(std::move(problem))) app.emit("action-items-changed", nullptr);
    };
    return env;
}

// `start` is the reference for the first tick, whose step would otherwise have no beginning.
ReminderLoop::ReminderLoop(LoopEnv env, Instant start) : m_env(std::move(env)), m_last(start) {}

bool ReminderLoop::paused() {
    if (!m_env.enabled()) return true;
    const double idle = m_env.idle_seconds();
    // An idle time that is infinite or not a number does not count as idle, so it does not pause
    // the loop.
    return std::isfinite(idle) && idle >= k_idle_pause;
}

void ReminderLoop::tick(Instant now) {
    // After a long gap, such as the machine sleeping, the step counts for at most `k_max_step`.
    // Otherwise one tick could fill the dwell time or start a pass by itself.
    const double dt = std::min(k_max_step, std::chrono::duration<double>(now - m_last).count());
    m_last = now;
    const bool is_paused = paused();
    // Runs only on the change from active to paused, so the cleanup happens once per pause and not
    // at each tick.
    if (is_paused && !m_was_paused) {
        m_env.clear_enhanced_ui();
        ++m_cleanups;
        debug("[reminder] paused reads — cleared enhanced-UI");
    }
    m_was_paused = is_paused;
    if (is_paused) {
        // While paused the tracker is told that nothing is in front. `m_active` is neither
        // advanced nor reset, so the time gathered towards the next pass is kept.
        m_tracker.observe(std::nullopt, dt);
        m_refresh = 0;
        return;
    }
    m_tracker.observe(m_env.sample_focus(), dt);
    if (m_tracker.current && !m_tracker.captured && m_tracker.dwell_secs >= k_dwell) {
        // Set before the capture, whatever its result: a capture that fails is left to the refresh
        // below and not repeated at each tick.
        m_tracker.captured = true;
        capture_frontmost(*m_tracker.current, "edge");
        // This tick counts as the first of the new interval: with a cadence of 5 the next refresh
        // comes 4 ticks later.
        m_refresh = 1;
    } else {
        ++m_refresh;
    }
    // A `now` earlier than the last one gives a negative step, which must not take active time
    // away.
    m_active += std::max(0.0, dt);
    if (m_refresh >= refresh_cadence(m_tracker)) {
        // The counter starts again even if nothing has been in front long enough to be captured.
        m_refresh = 0;
        if (m_tracker.current && m_tracker.dwell_secs >= k_dwell)
            capture_frontmost(*m_tracker.current, "refresh");
    }
    if (m_active >= k_pass_every) {
        m_active = 0.0;
        run_pass();
    }
}

void ReminderLoop::capture_frontmost(const focus::FocusSample& trigger, const std::string& label) {
    ++m_captures;
    auto read = m_env.read_one(trigger.source);
    // Reading takes time, and the user may switch windows meanwhile. Only if the focus is the same
    // before and after can the messages be put down to `trigger`; otherwise the read is dropped.
    auto again = m_env.sample_focus();
    if (!again || *again != trigger) {
        debug("[reminder] {}: capture skipped — moved away during read", label);
        return;
    }
    if (!read) {
        debug("[reminder] {}: capture skipped — no readable conversation", label);
        return;
    }
    Snapshot snap = build_snapshot(std::move(*read));
    // The key, and the count below, are taken before the snapshot's parts are moved into the
    // buffer, because the log line still needs them.
    const std::string key = snap.conv.key();
    if (!snap.relevant) {
        debug("[reminder] {}: skipped conv={} — not relevant to you", label, key);
        return;
    }
    const std::size_t count = snap.messages.size();
    m_buffer.capture(snapshot_buffer::ConvSnapshot::make(
        std::move(snap.conv), snap.self_name.value_or(""), std::move(snap.messages), snap.is_dm,
        m_env.unix_now()));
    debug("[reminder] {}: captured conv={} msgs={} (buffered={})", label, key, count,
          m_buffer.len());
}

// Comparing the counter also catches reminders that were turned off and on again during a pass:
// with 3 before and 4 now the pass stops, although `enabled` is true again. `exiting` and
// `times_turned_off` may be unset, `enabled` may not.
std::optional<std::string_view> ReminderLoop::stop_reason(std::uint64_t off_before) {
    if (m_env.exiting && m_env.exiting()) return "the app is quitting";
    if (!m_env.enabled() || (m_env.times_turned_off && m_env.times_turned_off() != off_before)) {
        return "reminders were turned off";
    }
    return std::nullopt;
}

// These words go into the reported problem as well as the log, so a change here reaches whoever
// reads the report.
std::string_view kind_name(Unreadable::Kind kind) {
    switch (kind) {
    case Unreadable::Kind::syntax: return "syntax";
    case Unreadable::Kind::data: return "data";
    case Unreadable::Kind::cut: return "cut";
    case Unreadable::Kind::no_answer: return "noAnswer";
    }
    return "syntax";
}

// Nullopt stands for a stop or a backend error, and the caller asks `stop` again to tell them
// apart. An unreadable answer is still a step: it carries the number of tasks added along with the
// reason.
std::optional<ReminderLoop::DetectStep>
ReminderLoop::run_detect_snapshot(ActionDetector& detector,
                                  const snapshot_buffer::ConvSnapshot& copy,
                                  const ai::CancelTest& stop) {
    auto& store = *m_env.store;
    const std::string key = copy.conv.key();
    // Only this conversation's open tasks go to the model, and they also serve below to recognise
    // a draft that is already tracked.
    std::vector<ActionItem> tracked;
    for (auto& item : store.monitored()) {
        if (item.source == key) tracked.push_back(std::move(item));
    }
    auto detection = detector.detect(snapshot_from(copy), tracked);
    // What a stopped call returns, whenever it returns, is not stored.
    if (stop()) return std::nullopt;
    if (!detection) {
        logbuf::warn(k_log_target, "[reminder] detect skipped — AI backend error: {}",
                     detection.error());
        return std::nullopt;
    }
    // Read after the answer: a model call can take minutes, and the machine may sleep meanwhile.
    const std::int64_t now = m_env.unix_now();
    std::uint64_t added = 0;
    for (const auto& draft : detection->drafts) {
        auto found = std::ranges::find_if(tracked, [&](const ActionItem& item) {
            return action_detect::is_dup_description(item.description, draft.description);
        });
        if (found == tracked.end()) {
            // 0: dismissed before in this conversation (or no id left), so nothing was added.
            if (store.add(draft.description, key, draft.assigner, draft.deadline, now) != 0)
                ++added;
            continue;
        }
        // A known task is not added again, but its deadline may move. An empty deadline, the same
        // one, or one marked relative leaves the stored deadline as it is.
        if (!draft.deadline.empty() && draft.deadline != found->deadline && !draft.relative) {
            debug("[reminder] deadline updated id={} '{}' -> '{}'", found->id, found->deadline,
                  draft.deadline);
            if (!store.set_deadline(found->id, draft.deadline)) {
                logbuf::warn(k_log_target, "[reminder] set_deadline: no tracked item id={}",
                             found->id);
            }
        }
    }
    return DetectStep{added, detection->unreadable};
}

void ReminderLoop::unreadable_answer(const snapshot_buffer::ConvSnapshot& copy,
                                     const Unreadable& why) {
    const std::string key = copy.conv.key();
    // The retry book counts by key and fingerprint, with the pass number as its clock. True means
    // that the tries for these messages are used up.
    const bool spent = m_retry.failed(key, copy.fingerprint, m_passes);
    if (spent) {
        // Bounded: the same messages are not asked about again until they change.
        m_buffer.mark_detected(key, copy.fingerprint);
        logbuf::warn(k_log_target,
                     "[reminder] detect conv={} answer could not be read ({}) {} times — asked "
                     "again when its messages change",
                     key, kind_name(why.kind), detect_retry::RetryBook::k_max_tries);
    } else {
        logbuf::warn(k_log_target,
                     "[reminder] detect conv={} answer could not be read ({}) — "
                     "asked again at a later pass",
                     key, kind_name(why.kind));
    }
    // The last value tells the window whether the conversation will be asked about again without
    // new messages.
    if (m_env.report_check)
        m_env.report_check(reminder_state::CheckProblem{key, std::string(kind_name(why.kind)),
                                                        why.line, why.column, !spent});
}

std::uint64_t ReminderLoop::run_reconcile_snapshot(ActionDetector& detector,
                                                   const snapshot_buffer::ConvSnapshot& copy,
                                                   const ai::CancelTest& stop) {
    auto& store = *m_env.store;
    const std::string key = copy.conv.key();
    std::vector<ActionItem> items;
    for (auto& item : store.monitored()) {
        if (item.source == key) items.push_back(std::move(item));
    }
    // Without an open task there is nothing to reconcile, and the model call is saved.
    if (items.empty()) return 0;
    // Recently finished tasks go along so that the model can reopen one. They do not cause a call
    // by themselves, as the check above comes first.
    for (auto& item : recent_done(store, key))
        items.push_back(std::move(item));
    const auto changes = detector.reconcile(snapshot_from(copy), items);
    // After a stop the answer is thrown away whole, so no half of it reaches the store.
    if (stop()) return 0;
    std::uint64_t applied = 0;
    for (const auto& change : changes) {
        if (apply_change(store, change)) ++applied;
    }
    return applied;
}

PassSummary ReminderLoop::run_pass() {
    // Counted before any early return, because the retry book measures its waiting time in passes.
    ++m_passes;
    PassSummary summary;
    if (!m_env.store) return m_last_pass = summary;
    // Tasks found by an earlier pass whose save failed: this pass tries them again first.
    if (m_env.store->unsaved_additions() > 0) {
        m_env.persist_and_emit();
        // Counts the attempts; the callback does not say whether the save worked.
        ++summary.saves;
    }
    // Remembered once for the whole pass, so that each later check compares with the same starting
    // value.
    const std::uint64_t off_before = m_env.times_turned_off ? m_env.times_turned_off() : 0;
    const ai::CancelTest stop = [this, off_before] { return stop_reason(off_before).has_value(); };
    // A stop the user asked for is no failure of the model server: it is said once, as a stop.
    const auto stopped = [&](std::string_view during) {
        info("[reminder] {} stopped — {}; the conversations are asked about again next pass",
             during, stop_reason(off_before).value_or("stopped"));
        return m_last_pass = summary;
    };
    const auto changed = m_buffer.needs_detection();
    debug("[reminder] analyze: {} changed conversation(s), buffered={}", changed.size(),
          m_buffer.len());
    // Read afresh at each pass, so a changed server or model takes effect at the next one without
    // a restart.
    const config::Config settings = m_env.load_config();
    const ai::Endpoint server{settings.endpoint, settings.trusted_server_uid};
    const auto models = m_env.list_models(server, stop);
    // Checked before the list is used: a stopped listing may come back empty and would otherwise
    // be logged as a server without models.
    if (stop()) return stopped("model listing");
    const auto chosen = pick_model(settings.model, models);
    const std::string configured(text_utf8::trim(settings.model));
    if (chosen && !configured.empty() && configured != *chosen) {
        info("[reminder] configured model '{}' not listed by backend; using '{}'", configured,
             *chosen);
    }
    if (!chosen) {
        logbuf::warn(k_log_target,
                     "[reminder] detect skipped — no model configured and backend at {} lists none",
                     settings.endpoint);
        return m_last_pass = summary;
    }
    summary.ran = true;
    // The detector gets the same stop test, so a running model call can be ended too. The test
    // refers to this loop and the detector is dropped when the pass ends.
    auto detector = m_env.make_detector(server, *chosen, stop);

    bool any_added = false;
    bool was_stopped = false;
    for (const auto& copy : changed) {
        const std::string key = copy.conv.key();
        // A conversation whose answer could not be read waits its turn.
        if (!m_retry.due(key, copy.fingerprint, m_passes)) continue;
        // Three ways on: a readable answer marks the conversation as done, an unreadable one goes
        // to the retry book, and a missing one ends the loop if the pass was stopped or else
        // leaves the conversation for the next pass.
        if (auto step = run_detect_snapshot(*detector, copy, stop)) {
            summary.added += step->added;
            if (step->added > 0) any_added = true;
            info("[reminder] detect conv={} msgs={} added={}", key, copy.messages.size(),
                 step->added);
            if (step->unreadable) {
                ++summary.unreadable;
                unreadable_answer(copy, *step->unreadable);
                continue;
            }
            // Marked with the fingerprint that was asked about, so only a change in the messages
            // makes it due again.
            m_buffer.mark_detected(key, copy.fingerprint);
            m_retry.read(key);
            // A readable answer clears the problem reported before.
            if (m_env.report_check) m_env.report_check(std::nullopt);
        } else if (stop()) {
            was_stopped = true;
            break;
        } else {
            logbuf::warn(k_log_target, "[reminder] detect conv={} failed — will retry next pass",
                         key);
        }
    }
    // What was found before a stop is kept.
    if (any_added) {
        // One save covers the additions from all conversations of this pass.
        m_env.persist_and_emit();
        ++summary.saves;
    }
    if (was_stopped) return stopped("detection");

    // Collected after detection, so conversations whose first task was found in this pass are
    // included.
    std::set<std::string> sources;
    for (const auto& item : m_env.store->monitored())
        sources.insert(item.source);
    for (const auto& copy : m_buffer.pending_sources(sources)) {
        const std::uint64_t applied = run_reconcile_snapshot(*detector, copy, stop);
        summary.reconciled += applied;
        if (applied > 0) debug("[reminder] reconcile conv={} changes={}", copy.conv.key(), applied);
        // Checked after the count is added: changes applied for earlier conversations still reach
        // the save below.
        if (stop()) {
            was_stopped = true;
            break;
        }
    }
    debug("[reminder] pass complete: added={} reconciled={} pending_total={}", summary.added,
          summary.reconciled, m_env.store->monitored().size());
    // Comes before the return for a stop, so that what was already applied in the store is also
    // written to the file.
    if (summary.reconciled > 0) {
        m_env.persist_and_emit();
        ++summary.saves;
    }
    if (was_stopped) return stopped("reconciliation");
    return m_last_pass = summary;
}

} // namespace morvik_lib::reminder_loop
