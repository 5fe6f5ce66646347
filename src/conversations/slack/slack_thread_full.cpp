/*
 * Collects a whole Slack thread by scrolling its list and reading the rows the tree holds after
 * each burst of steps. read_thread_full warms the tree up, finds the thread list, chooses a way to
 * scroll, and then drives one Run: upwards first, putting new messages in front, then downwards,
 * putting them at the end. Both directions share one set of seen keys, so a row that shows up in
 * several batches is kept once. Every way out after that goes through finalize, which moves the
 * collected messages out, so a run can be finished only once.
 */
#include "conversations/slack/slack_thread_full.hpp"

#include <chrono>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/ax.hpp"
#include "conversations/slack/slack_identity.hpp"
#include "conversations/slack/slack_parse.hpp"
#include "conversations/slack/slack_reader.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"
#include "platform/events.hpp"

namespace morvik_lib::slack_thread_full {
namespace {

using channel::ConversationRead;
using channel::Scope;
using slack_reader::ListKind;
using std::chrono::milliseconds;

const std::string k_target = "morvik_lib::slack_thread_full";

// A pass with all five steps sleeps 5 × 30 + 400 = 550 ms, so the caps of 100 rewind and 300 play
// passes bound the scrolling pauses at about 220 s.
constexpr milliseconds k_settle{400};
constexpr milliseconds k_step_pause{30};
constexpr std::size_t k_warm_lines = 11;
constexpr std::size_t k_key_chars = 40;
constexpr int k_rewind_idle = 4;
constexpr int k_play_idle_after_progress = 3;

// The text with U+FFFC removed and every run of white space one blank, trimmed.
std::string normalized(std::string_view text) {
    std::string out;
    bool pending_space = false;
    const auto decoded = text_utf8::decode(text);
    for (std::size_t i = 0; i < decoded.cps.size(); ++i) {
        const char32_t cp = decoded.cps[i];
        // Skipped without touching the pending blank: "a", U+FFFC, "b" gives "ab", while the same
        // with blanks around the mark gives "a b".
        if (cp == 0xFFFC) continue;
        if (text_utf8::is_space(cp)) {
            pending_space = true;
            continue;
        }
        // The blank is written only once a further character follows, which is what keeps leading
        // and trailing white space out.
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        // Copies the original bytes of the character. This relies on the offsets holding one entry
        // more than the code points, so that the last character has an end too.
        out.append(text.substr(decoded.offsets[i], decoded.offsets[i + 1] - decoded.offsets[i]));
    }
    return out;
}

// The key text straight from the bytes while they are ASCII (each byte is then its own code
// point); none as soon as a byte before the key's end is not, leaving it to the decoding path.
std::optional<std::string> ascii_key_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only bytes before the key is full are looked at, so a text whose first 40 key characters
        // are ASCII stays on this path whatever comes later.
        if (byte >= 0x80) return std::nullopt;
        if (text_utf8::is_space(byte)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
        // A blank plus a character can take the size from 39 to 41, hence the >= and the cut. The
        // key then ends in a blank, exactly as cutting the normalised text at 40 characters would,
        // so both paths give equal keys.
        if (out.size() >= k_key_chars) {
            out.resize(k_key_chars);
            break;
        }
    }
    return out;
}

// The root itself or its first descendant (pre-order) that is a thread list.
std::optional<ax::Element> find_thread_list(ax::Reads& reads, const ax::Element& root) {
    return ax::find_first<ax::Element>(reads, root, 0, slack_reader::k_list_depth,
                                       [&](const ax::Element& at) -> std::optional<ax::Element> {
                                           if (slack_reader::content_list_kind(reads, at) ==
                                               ListKind::ThreadList)
                                               return at;
                                           return std::nullopt;
                                       });
}

// Each attempt reads afresh after its pause; the run goes on with what the last attempt read.
std::vector<model::Line> warm_up(ax::Reads& reads, const ax::Element& root) {
    std::vector<model::Line> lines;
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::clock::sleep(k_settle);
        // Starting over with an empty cache makes the second attempt look at the tree again
        // instead of repeating the first attempt's answers.
        reads = ax::Reads();
        lines.clear();
        std::size_t budget = ax::k_walk_line_budget;
        ax::walk(reads, root, 0, lines, ax::k_walk_max_depth, budget);
        // Eleven lines count as a filled tree and end the warm-up; with fewer, the second
        // attempt's lines are used however few they are.
        if (lines.size() >= k_warm_lines) break;
        logbuf::logger(k_target)->debug("[slack_thread_full] warmup {}: {} lines", attempt,
                                        lines.size());
    }
    return lines;
}

// Puts the pointer back where it was when the wheel strategy moved it.
class PointerRestore {
public:
    void remember() {
        auto source = platform::events::create_source();
        if (!source) return;
        // Without an event source or a known location the member stays empty, and the destructor
        // then leaves the pointer alone.
        if (auto at = source->pointer_location()) m_at = *at;
    }
    ~PointerRestore() {
        if (m_at) platform::events::warp_pointer(*m_at);
    }

private:
    std::optional<ax::Point> m_at;
};

// One run's scrolling, collecting and reporting.
class Run {
public:
    Run(ax::Reads& reads, const ax::Element& root, const ax::Element& list,
        ax::ScrollStrategy strategy, std::optional<std::uint64_t> total, const ProgressFn& progress)
        : m_reads(reads), m_root(root), m_list(list), m_strategy(std::move(strategy)),
          m_total(total), m_progress(progress) {}

    std::vector<model::Message> batch() {
        std::vector<model::Message> messages;
        // The search starts at the window root, not at the list, and is narrowed by the list kind
        // instead.
        slack_reader::find_scoped_messages(m_reads, m_root, ListKind::ThreadList, messages, 0);
        return messages;
    }
    std::size_t append_new(const std::vector<model::Message>& batch) {
        std::size_t added = 0;
        for (const auto& m : batch) {
            // The set covers both directions, so the count returned is of messages new to the
            // whole run; zero is what the loops treat as an idle pass.
            if (!m_seen.insert(dedup_key(m)).second) continue;
            m_accumulated.push_back(m);
            ++added;
        }
        return added;
    }
    std::size_t merge_front(const std::vector<model::Message>& batch) {
        return merge_new_front(m_accumulated, m_seen, batch);
    }
    // A burst of steps, a settle pause, a batch, and the progress report.
    template <typename Merge>
    std::size_t pass(ax::Direction direction, std::string_view phase, Merge merge) {
        for (int step = 0; step < k_burst_steps; ++step) {
            // A refused step ends the burst early, but the pass still settles, reads a batch and
            // reports, so the caller sees it as an ordinary pass, idle or not.
            if (!ax::ax_scroll(m_list, direction, m_strategy)) break;
            platform::clock::sleep(k_step_pause);
        }
        platform::clock::sleep(k_settle);
        // Scrolling changes which rows the list holds and where things are; a row keeps its texts.
        m_reads.forget_children(m_list);
        m_reads.forget_frames();
        const std::size_t added = merge(batch());
        if (m_progress) m_progress(Progress{phase, m_accumulated.size(), m_total});
        return added;
    }
    // Without a declared total this is never true, and the run ends by its idle counts, its caps
    // or a changed generation.
    bool complete() const { return m_total && m_accumulated.size() >= *m_total; }
    // Empties the run, so it must be the last call made on it.
    std::vector<model::Message> take() { return std::move(m_accumulated); }

private:
    // Borrowed from read_thread_full, which hands the same cache to finalize afterwards; it has to
    // outlive the run, as does the progress function below.
    ax::Reads& m_reads;
    ax::Element m_root;
    ax::Element m_list;
    ax::ScrollStrategy m_strategy;
    std::optional<std::uint64_t> m_total;
    const ProgressFn& m_progress;
    SeenSet m_seen;
    std::vector<model::Message> m_accumulated;
};

} // namespace

std::size_t MsgKeyHash::operator()(const MsgKey& key) const {
    const std::hash<std::string> h;
    // The factors tell the fields apart. With a plain xor, a string would hash the same as a time
    // with no text and as a text with no time.
    return h(key.first) ^ (h(key.time) * 31) ^ (h(key.text) * 1000003);
}

MsgKey dedup_key(const model::Message& message) {
    auto text = ascii_key_text(message.text);
    // Reached only when a non-ASCII byte comes before the key is full; the cut counts characters,
    // not bytes.
    if (!text) text = std::string(text_utf8::prefix_chars(normalized(message.text), k_key_chars));
    // Text decides alone: the time is left out of the key, so the same text read again with a
    // differently shown time is still recognised.
    if (!text->empty()) return MsgKey{"", "", std::move(*text)};
    auto time = text_utf8::trim(message.time);
    // "12:30:05.250" becomes "12:30:05"; a time without a '.' is kept whole, since the search then
    // yields npos. Messages with neither text nor time share one key, so only the first of them is
    // kept.
    time = text_utf8::trim(time.substr(0, time.find('.')));
    return MsgKey{"", std::string(time), ""};
}

std::size_t merge_new_front(std::vector<model::Message>& accumulated, SeenSet& seen,
                            const std::vector<model::Message>& batch) {
    // With [C, D] accumulated and a batch of [A, B, C], fresh becomes [A, B], the result is [A, B,
    // C, D], and 2 is returned.
    std::vector<model::Message> fresh;
    for (const auto& m : batch) {
        if (seen.insert(dedup_key(m)).second) fresh.push_back(m);
    }
    if (fresh.empty()) return 0;
    // Taken before the older messages are moved in behind, which makes fresh longer.
    const std::size_t added = fresh.size();
    fresh.insert(fresh.end(), std::make_move_iterator(accumulated.begin()),
                 std::make_move_iterator(accumulated.end()));
    accumulated = std::move(fresh);
    return added;
}

ConversationRead finalize(ax::Reads& reads, std::int32_t pid,
                          const std::optional<std::string>& title, std::vector<model::Line> lines,
                          std::vector<model::Message> accumulated,
                          std::optional<std::uint64_t> total) {
    ConversationRead read;
    read.pid = pid;
    read.scope = Scope::Thread;
    // Comes first because the note and the coverage below count the messages that remain after
    // this step, not those collected.
    read.messages =
        slack_parse::fill_authors_with(std::move(accumulated), slack_parse::Unattributed::drop);
    if (total)
        read.note = slack_parse::thread_truncation_note(read.messages.size(), *total).value_or("");
    if (title) read.conversation = slack_reader::conversation_name(*title);
    read.current_user = slack_identity::slack_self_name(reads);
    logbuf::logger(k_target)->debug(
        "[slack_thread_full] pid={} scope=thread parsed {} messages ({} lines)", pid,
        read.messages.size(), lines.size());
    read.coverage = {true, read.messages.size(), total};
    return read;
}

framework::Json to_json(const Progress& progress) {
    framework::Json out = framework::Json::object();
    out["phase"] = std::string(progress.phase);
    out["read"] = progress.read;
    // The key is present even when the size is unknown, with null as its value.
    out["total"] = progress.total ? framework::Json(*progress.total) : framework::Json(nullptr);
    return out;
}

std::expected<ConversationRead, std::string> read_thread_full(std::uint64_t generation,
                                                              const CurrentGeneration& current,
                                                              const ProgressFn& progress) {
    // A missing permission is reported as an empty read carrying a note, not as an error; the two
    // errors below are for the app itself.
    if (!platform::ax::is_process_trusted())
        return channel::empty_read(false, slack_reader::k_permission_note, Scope::Thread);
    const auto [pid, application] = ax::open_electron_app(slack_reader::target_pid);
    if (!pid) return std::unexpected(std::string(slack_reader::k_not_running));
    if (!application) return std::unexpected(std::string(slack_reader::k_create_failed));

    // Without a focused window the application element stays the root, and the read gets no
    // conversation name.
    ax::Element root = *application;
    std::optional<std::string> title;
    if (auto window = ax::focused_window(*application); ax::is_element(window)) {
        root = *window;
        title = ax::string_attr(root, "AXTitle");
    }
    ax::Reads reads;
    auto lines = warm_up(reads, root);

    auto list = find_thread_list(reads, root);
    // With no thread list on screen nothing is scrolled, and the read comes back without messages.
    if (!list) {
        ConversationRead read;
        read.pid = *pid;
        read.scope = Scope::Thread;
        if (title) read.conversation = slack_reader::conversation_name(*title);
        return read;
    }
    // The list found is the thread's own: its description holds the declared size.
    const auto description = reads.string(*list, "AXDescription").value_or("");
    const auto total = slack_parse::declared_thread_total(description);

    PointerRestore pointer;
    auto strategy = ax::discover_scroll_strategy(*list);
    if (strategy.kind == ax::ScrollStrategy::Kind::Unavailable) {
        if (auto frame = ax::element_frame(*list)) {
            // The wheel acts at the pointer, so it is aimed at the middle of the list: x = 100 and
            // width = 400 give 300. The old location must be remembered before the first scroll.
            // If the list has no frame, the strategy stays unavailable.
            strategy = ax::ScrollStrategy::wheel(
                {frame->x + frame->width * 0.5, frame->y + frame->height * 0.5});
            pointer.remember();
        }
    }
    Run run(reads, root, *list, strategy, total, progress);
    auto done = [&] { return finalize(reads, *pid, title, std::move(lines), run.take(), total); };
    if (strategy.kind == ax::ScrollStrategy::Kind::Unavailable) {
        // Nothing can be scrolled, so the one batch of rows now in the tree is the whole result.
        run.append_new(run.batch());
        return done();
    }
    // The rows already in the tree are taken before the first step, so the rewind has something to
    // put older messages in front of.
    run.merge_front(run.batch());
    auto merge_front = [&](const std::vector<model::Message>& b) { return run.merge_front(b); };
    auto append = [&](const std::vector<model::Message>& b) { return run.append_new(b); };

    int passes = 0;
    int idle = 0;
    while (true) {
        // A run that has been overtaken still returns what it collected so far, as a normal read.
        if (current() != generation) return done();
        idle = run.pass(ax::Direction::up, "rewind", merge_front) > 0 ? 0 : idle + 1;
        if (idle == k_rewind_idle || run.complete()) {
            // The pass that breaks out is not counted yet, so 5 stands for it and the 4 extra. A
            // list already at its start has 3 counted passes here, then 3 + 5 = 8; at the cap the
            // sum is 100 + 4 = 104.
            passes += 5;
            break;
        }
        if (++passes == k_rewind_cap) {
            passes = k_rewind_cap + 4;
            break;
        }
    }
    if (run.complete()) return done();

    // Before the first new message the play phase gives up after as many idle passes as the
    // rewind made, plus 4; after it, at the 4th idle pass in a row.
    const int budget = passes;
    // On the way down the first passes mostly cross rows the rewind has already collected. Having
    // nothing new is expected there and does not yet mean the end, hence the separate, larger
    // allowance until the first new message.
    bool progressed = false;
    int idle_before = 0;
    int idle_after = 0;
    for (int pass = 0; pass < k_play_cap; ++pass) {
        if (current() != generation) return done();
        if (run.pass(ax::Direction::down, "play", append) > 0) {
            progressed = true;
            idle_after = 0;
        } else if (progressed) {
            if (idle_after >= k_play_idle_after_progress) break;
            ++idle_after;
        } else if (++idle_before >= budget) {
            break;
        }
        if (run.complete()) break;
    }
    return done();
}

std::expected<ConversationRead, std::string>
read_thread_full(std::uint64_t generation, const std::atomic<std::uint64_t>& counter,
                 const ProgressFn& progress) {
    return read_thread_full(
        generation, [&counter] { return counter.load(); }, progress);
}

} // namespace morvik_lib::slack_thread_full
