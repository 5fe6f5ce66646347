#pragma once
// The reminder loop: once a second it decides whether reminders are paused, follows the
// conversation in front, captures it after a 5-second stay and on a cadence, and after every
// 300 seconds of unpaused time runs the analysis pass. The loop is a step function (`tick`)
// over an environment of effects; `spawn_reminder_loop` is its one-second driver.
// Its time is the steady clock, so a suspended machine adds no dwell or activity; no wait of
// the driver is longer than a tick while reminders are on, and the wall clock is read afresh
// for every stamp it gives (a capture, an item found).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"
#include "framework/app.hpp"
#include "llm/ai.hpp"
#include "reminders/action_items.hpp"
#include "reminders/detect_retry.hpp"
#include "reminders/focus.hpp"
#include "reminders/reminder_identity.hpp"
#include "reminders/reminder_state.hpp"
#include "reminders/snapshot_buffer.hpp"

namespace morvik_lib::reminder_loop {

// One usable read of a conversation.
struct ReadResult {
    reminder_identity::ConvRef conv;
    std::vector<model::Message> messages;
    std::optional<std::string> self_name;
    bool always_relevant = false;
    bool is_dm = false;
};

// A conversation as detection and reconciliation see it.
struct Snapshot {
    reminder_identity::ConvRef conv;
    std::vector<model::Message> messages;
    std::optional<std::string> self_name;
    bool relevant = false;
    bool is_dm = false;
};

struct DetectedDraft {
    std::string description;
    std::string deadline;
    std::string assigner;
    bool relative = false;
    bool operator==(const DetectedDraft&) const = default;
};

// Why a detection answer could not be read, or not whole: then the conversation is asked again
// at a later pass, and the reminders window says so.
struct Unreadable {
    enum class Kind { syntax, data, cut, no_answer };
    Kind kind = Kind::syntax;
    // Where, in the answer's array (from 1; 0 when the answer held none).
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const Unreadable&) const = default;
};
std::string_view kind_name(Unreadable::Kind kind);

// What a detection answer gave: the tasks read, and why it was not read whole, if so.
struct Detection {
    Detection() = default;
    Detection(std::vector<DetectedDraft> found) : drafts(std::move(found)) {}
    std::vector<DetectedDraft> drafts;
    std::optional<Unreadable> unreadable;
    bool operator==(const Detection&) const = default;
};

struct ItemChange {
    enum class Kind { Done, Remove, Reopen, Deadline };
    Kind kind = Kind::Done;
    std::uint64_t id = 0;
    std::string deadline; // Deadline only
    bool operator==(const ItemChange&) const = default;
};

class ActionDetector {
public:
    virtual ~ActionDetector() = default;
    // An error text when the model call failed.
    virtual std::expected<Detection, std::string>
    detect(const Snapshot& snapshot, const std::vector<action_items::ActionItem>& tracked) = 0;
    // Empty when the model call failed.
    virtual std::vector<ItemChange>
    reconcile(const Snapshot& snapshot, const std::vector<action_items::ActionItem>& items) = 0;
};

// Capture. `read_with` reads one conversation of the app's channel (scope auto).
using ChannelRead =
    std::function<std::expected<channel::ConversationRead, channel::ChannelError>()>;
std::optional<ReadResult> read_one(reminder_identity::SourceApp app);
// `self_name` is asked only when the read carries no current user.
std::optional<ReadResult> read_from(reminder_identity::SourceApp app, const ChannelRead& read,
                                    const std::function<std::optional<std::string>()>& self_name);
Snapshot build_snapshot(ReadResult read);
Snapshot snapshot_from(const snapshot_buffer::ConvSnapshot& held);

// Unix seconds of `now`, 0 before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);
std::int64_t clock_now(const framework::AppHandle& app);

std::optional<std::string> pick_model(const std::string& configured,
                                      const std::vector<std::string>& listed);
std::vector<action_items::ActionItem> recent_done(const action_items::ActionItemStore& store,
                                                  const std::string& key);
bool apply_change(action_items::ActionItemStore& store, const ItemChange& change);
// Saves the store and broadcasts "action-items-changed" once the save worked; a failed save is
// logged and leaves the list as the file holds it, with the tasks found and not saved yet,
// which the next save that works writes (the next pass tries again).
void persist_and_emit(const framework::AppHandle& app, action_items::ActionItemStore& store);

// Everything the loop does to the world. `real_env` wires the platform, the channels, the
// settings, the model server and the application's clock and events.
struct LoopEnv {
    std::function<bool()> enabled;
    // A pass stops its model calls once the app is quitting or reminders were turned off since
    // it began; either may be left empty (never).
    std::function<bool()> exiting;
    std::function<std::uint64_t()> times_turned_off;
    std::function<double()> idle_seconds;
    std::function<void()> clear_enhanced_ui;
    std::function<std::optional<focus::FocusSample>()> sample_focus;
    std::function<std::optional<ReadResult>(reminder_identity::SourceApp)> read_one;
    std::function<std::int64_t()> unix_now;
    std::function<config::Config()> load_config;
    std::function<std::vector<std::string>(const ai::Endpoint& endpoint,
                                           const ai::CancelTest& stop)>
        list_models;
    std::function<std::unique_ptr<ActionDetector>(const ai::Endpoint& endpoint,
                                                  const std::string& model, ai::CancelTest stop)>
        make_detector;
    std::function<void()> persist_and_emit;
    std::shared_ptr<action_items::ActionItemStore> store;
    // What the reminders window says of the last check: why it could not be read, or nothing
    // once one read. May be left empty.
    std::function<void(std::optional<reminder_state::CheckProblem>)> report_check;
};
LoopEnv real_env(const framework::AppHandle& app);

struct PassSummary {
    bool ran = false; // a model was chosen
    std::uint64_t added = 0;
    std::uint64_t reconciled = 0;
    std::uint32_t saves = 0;
    std::uint64_t unreadable = 0; // answers that could not be read (whole)
};

class ReminderLoop {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr double k_max_step = 2.0;
    static constexpr double k_idle_pause = 300.0;
    static constexpr double k_dwell = 5.0;
    static constexpr std::uint32_t k_slow_refresh = 30;
    static constexpr std::uint32_t k_fast_refresh = 10;
    static constexpr double k_pass_every = 300.0;
    static constexpr std::size_t k_capacity = 20;

    ReminderLoop(LoopEnv env, Instant start);

    // One tick at `now`: pause test, focus, captures and, when due, the analysis pass.
    void tick(Instant now);
    PassSummary run_pass();

    // One capture step for `trigger`; `label` names the occasion in the log.
    void capture_frontmost(const focus::FocusSample& trigger, const std::string& label);

    const snapshot_buffer::SnapshotBuffer& buffer() const { return m_buffer; }
    snapshot_buffer::SnapshotBuffer& buffer() { return m_buffer; }
    const focus::DwellTracker& tracker() const { return m_tracker; }
    std::uint32_t refresh_counter() const { return m_refresh; }
    double active_secs() const { return m_active; }
    std::uint64_t captures_started() const { return m_captures; }
    std::uint64_t passes() const { return m_passes; }
    std::uint64_t cleanups() const { return m_cleanups; }
    const PassSummary& last_pass() const { return m_last_pass; }

private:
    bool paused();
    // Why the pass that began when reminders had been turned off `off_before` times must stop;
    // nothing when it may go on.
    std::optional<std::string_view> stop_reason(std::uint64_t off_before);
    // What one conversation's detection added, and why its answer could not be read, if so.
    struct DetectStep {
        std::uint64_t added = 0;
        std::optional<Unreadable> unreadable;
    };
    // Items it adds are stamped with the wall clock read when the detector answered.
    std::optional<DetectStep> run_detect_snapshot(ActionDetector& detector,
                                                  const snapshot_buffer::ConvSnapshot& copy,
                                                  const ai::CancelTest& stop);
    // After an answer that could not be read: asked again later, and the window told why.
    void unreadable_answer(const snapshot_buffer::ConvSnapshot& copy, const Unreadable& why);
    std::uint64_t run_reconcile_snapshot(ActionDetector& detector,
                                         const snapshot_buffer::ConvSnapshot& copy,
                                         const ai::CancelTest& stop);

    LoopEnv m_env;
    snapshot_buffer::SnapshotBuffer m_buffer{k_capacity};
    focus::DwellTracker m_tracker;
    Instant m_last;
    std::uint32_t m_refresh = 0;
    double m_active = 0.0;
    bool m_was_paused = false;
    std::uint64_t m_captures = 0;
    std::uint64_t m_passes = 0;
    std::uint64_t m_cleanups = 0;
    PassSummary m_last_pass;
    detect_retry::RetryBook m_retry;
};

// When the tick after one due at `due` that began at `now` is due: a period after `due` (when
// that is past already, the driver runs it at once), or, for a tick a period or more late, the
// first point of the one-second grid of `start` after `now`: missed ticks are not replayed.
ReminderLoop::Instant next_due(ReminderLoop::Instant start, ReminderLoop::Instant due,
                               ReminderLoop::Instant now);

// Starts the loop on the runtime: the first tick at once, then one every second on the grid of
// the first, each waited for on a runtime timer and run on the blocking pool; late ticks are
// not replayed. With reminders off it sleeps after a tick (which did the switch's clean-up)
// until the reminder wake that turns them on, then ticks at once on a new grid.
void spawn_reminder_loop(const framework::AppHandle& app);

// Ticks the running loop has made; 0 before its first tick or when none was started.
std::uint64_t ticks_run(const framework::AppHandle& app);

// Test control: `POST /control/reminder-ticks {"count": n}` runs n ticks, each one second of
// loop time after the previous, and answers the buffer size and the captures and passes so far.
void add_control_route(framework::Builder& builder,
                       std::function<std::optional<framework::AppHandle>()> app);

} // namespace morvik_lib::reminder_loop
