/*
 * Reads the Zalo conversation on screen by taking a tree of accessibility nodes from the window
 * and searching that tree. read_zalo checks permission and process, takes a Snapshot, brings Zalo
 * to the front and retries when the conversation pane is absent, then hands the last Snapshot to
 * read_snapshot. There the live element serves for selected text and the copy button, while the
 * tree gives the surface, the names and the messages. One ax::Reads goes with each snapshot and is
 * replaced after a wait or a copy attempt. zalo_status takes the same path up to the surface,
 * without waiting.
 */
#include "conversations/zalo/zalo_reader.hpp"

#include <charconv>
#include <chrono>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/clipboard.hpp"
#include "conversations/zalo/zalo_app.hpp"
#include "conversations/zalo/zalo_identity.hpp"
#include "conversations/zalo/zalo_parse.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace morvik_lib::zalo_reader {
namespace {

using channel::ConversationKind;
using channel::ConversationRead;
using channel::empty_read;
using channel::Scope;
using channel::Surface;
using model::Node;
using std::chrono::milliseconds;
using text_utf8::trim;

const std::string k_target = "morvik_lib::zalo_reader";

// Twelve pauses of 300 ms bound the wait for the conversation pane at 3.6 s, plus the time the
// snapshots take.
constexpr int k_landmark_attempts = 12;
constexpr milliseconds k_landmark_pause{300};
// Twenty pauses of 50 ms give the copied text about one second to arrive.
constexpr int k_clipboard_polls = 20;
constexpr milliseconds k_clipboard_pause{50};

constexpr std::string_view k_landmark_subrole = "AXLandmarkMain";
// Marks the message list. The header searches stop at this subrole, so message text cannot pass
// for a name or a member count.
constexpr std::string_view k_list_subrole = "AXDocumentArticle";

// Compares the whole text, which must come trimmed and lowered: "Selected" matches after
// lowered_trimmed, "3 selected" does not.
bool is_select_word(std::string_view lowered) {
    return lowered == "selected" || lowered == "đã chọn";
}
bool is_copy_label(std::string_view lowered) { return lowered == "copy" || lowered == "sao chép"; }

std::string lowered_trimmed(std::string_view text) { return text_utf8::to_lower(trim(text)); }

// Decimal digits with an optional leading "+", below 2^64.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars would stop quietly at the first non-digit, so "3 messages" is turned down here
    // rather than read as 3. A second "+" or a minus fails here too.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t number = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, number);
    // A number of 2^64 or more comes back as an error code and gives no value instead of a wrapped
    // one.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return number;
}

// Appends views into the node's own strings, so the tree must outlive `texts`. Descriptions count
// on nodes of any role, values only on static text; a node with both adds its description first.
void collect_header_text(const Node& node, std::vector<std::string_view>& texts) {
    if (node.subrole == k_list_subrole) return;
    if (auto description = trim(node.description); !description.empty())
        texts.push_back(description);
    if (node.role == "AXStaticText") {
        if (auto value = trim(node.value); !value.empty()) texts.push_back(value);
    }
    for (const auto& child : node.children)
        collect_header_text(child, texts);
}

// Children before the node itself.
std::optional<std::uint64_t> count_below(const Node& node) {
    // Depth first, so the smallest subtree holding both the select word and a number wins. With
    // siblings "3" and "Selected", the "Selected" leaf has no number of its own, and their parent
    // then answers 3.
    for (const auto& child : node.children) {
        if (auto count = count_below(child)) return count;
    }
    if (in_message_select_mode(node)) return subtree_first_integer(node);
    return std::nullopt;
}

Node snapshot(ax::Reads& reads, const ax::Element& root, ax::Frames frames) {
    // The budget is a local set anew for each call, so a retry starts with the full allowance.
    std::size_t budget = ax::k_snapshot_budget;
    return ax::snapshot_subtree_inner(reads, root, ax::k_snapshot_depth, budget, frames);
}

// A read's batch: the snapshot's frames, and the selection looked for on the same window next.
ax::Reads read_batch() { return ax::Reads(ax::Reads::Extra::both); }

// The messages Zalo's own copy button puts on the clipboard; the user's clipboard is put back
// unless something else has written it meanwhile.
std::optional<std::string> copy_selected_messages(ax::Reads& reads, const ax::Element& root) {
    // Must be read before the press: it is both the text to put back and the yardstick for
    // noticing that the copy has arrived.
    const std::string remembered = clipboard::read_clipboard();
    auto button = find_copy_button(reads, root, 0);
    // With no button, or a press that fails, the clipboard has not been written here and needs no
    // restoring.
    if (!button || !ax::perform_action(*button, "AXPress")) return std::nullopt;
    std::string last;
    for (int poll = 0; poll < k_clipboard_polls; ++poll) {
        platform::clock::sleep(k_clipboard_pause);
        last = clipboard::read_clipboard();
        if (!trim(last).empty() && last != remembered) break;
    }
    std::optional<std::string> copied;
    // Tested again because the loop also ends by running out of polls. Messages whose text equals
    // the old clipboard cannot be told from no change and give none.
    if (!trim(last).empty() && last != remembered) copied = last;
    // A clipboard that differs from the last poll was written by someone else in between, and that
    // newer content is left alone.
    if (clipboard::read_clipboard() == last) {
        if (auto restored = clipboard::copy_to_clipboard(remembered); !restored) {
            logbuf::warn(k_target, "[zalo_reader] clipboard restore failed: {}", restored.error());
        }
    }
    return copied;
}

// The one message a highlighted text stands for: the parsed message that holds it (or that it
// holds), else one attributed to the peer of a direct conversation.
model::Message highlighted_message(const std::string& highlighted,
                                   const std::vector<model::Message>& messages,
                                   ConversationKind kind,
                                   const std::optional<std::string>& conversation) {
    // The caller has ruled out a blank highlight; an empty `wanted` would be found in the first
    // message that has text.
    const auto wanted = trim(highlighted);
    for (const auto& message : messages) {
        const auto text = trim(message.text);
        // An empty text is found inside any string, so it would claim every highlight.
        if (text.empty()) continue;
        if (text.find(wanted) != std::string_view::npos ||
            wanted.find(text) != std::string_view::npos) {
            // Author, time and side come from the parsed message, the text from the highlight as
            // it was given. Highlighting "see you" in "see you at 5" yields that message's author
            // with the text "see you".
            return model::Message{message.author, message.time, highlighted, message.is_self, {}};
        }
    }
    model::Message message;
    // In a group the author stays empty, because the conversation's name is not a person who wrote
    // the text.
    if (kind == ConversationKind::Dm && conversation)
        message.author = std::string(trim(*conversation));
    message.text = highlighted;
    return message;
}

// The user's name from the first own row that names its author (group rows do).
std::optional<std::string> own_author(const Node& list, zalo_parse::Conversation conversation) {
    std::vector<const Node*> rows;
    zalo_parse::message_rows::walk(list, rows);
    // A list without a positive width has no usable midpoint, so the rows are then parsed without
    // frames.
    const auto frames = list.width > 0 ? zalo_parse::Frames::with : zalo_parse::Frames::without;
    // The horizontal middle of the list: x 300 and width 800 give 700.
    const double centre = list.x + list.width * 0.5;
    for (const auto* row : rows) {
        auto message = zalo_parse::parse_row(*row, conversation, frames, centre);
        if (!message.is_self) continue;
        if (auto author = trim(message.author); !author.empty()) return std::string(author);
    }
    return std::nullopt;
}

// Our own window back in front of Zalo, after a read brought Zalo forward.
void bring_self_back() {
    if (auto self = platform::ax::application(platform::process::own_pid())) {
        ax::set_bool_attr(*self, "AXFrontmost", true);
    }
}

// The live element and the tree taken from it. Both are replaced together, so that searches in the
// tree and actions on the element concern the same window.
struct Snapshot {
    ax::Element element;
    Node tree;
};

// The read proper, on the last snapshot of Zalo's window.
// `reads` holds what the snapshot read; pressing the copy button spends it.
ConversationRead read_snapshot(ax::Reads& reads, const Snapshot& shot, std::int32_t pid,
                               std::string_view scope) {
    // A text highlight goes first; the clipboard is touched only when there is none and
    // message-select mode is on.
    std::optional<std::string> highlighted =
        ax::first_nonempty_selected_text(reads, shot.element, 0);
    if (!highlighted && in_message_select_mode(shot.tree)) {
        highlighted = copy_selected_messages(reads, shot.element);
        // The press may have changed the window, so values read before it are dropped and later
        // lookups ask again. A failed copy leaves `highlighted` empty and the whole conversation
        // is read instead.
        reads = ax::Reads();
    }

    const Node* landmark = find_landmark(shot.tree);
    const Surface surface =
        classify_surface(landmark != nullptr, landmark ? header_text(*landmark) : "");
    ConversationRead read;
    read.pid = pid;
    read.coverage.found = true;
    // An unsupported screen is still a successful read: the app counts as found, there are no
    // messages, and the note tells the user what to open.
    if (surface.kind != Surface::Kind::Conversation) {
        read.scope = Scope::Entire;
        read.note = std::string(k_unsupported_note);
        return read;
    }

    // classify_surface yields a conversation only when a landmark was found, so the pointer is not
    // null here.
    const Node& base = *landmark;
    // The composer's placeholder is asked first; the first header text is the fallback.
    read.conversation = zalo_parse::name_from_composer_placeholder(base);
    if (!read.conversation) read.conversation = first_text(base);
    read.kind = surface.conversation;
    const auto conversation = surface.conversation == ConversationKind::Group
                                  ? zalo_parse::Conversation::group
                                  : zalo_parse::Conversation::direct;
    const Node* list = base.subrole == k_list_subrole ? &base : find_subrole(base, k_list_subrole);
    // The user's name has to be settled before extract_messages, which takes it as an argument.
    // The rows are searched for it only when zalo_self_name finds none.
    read.current_user = zalo_identity::zalo_self_name(reads);
    if (!read.current_user && list) read.current_user = own_author(*list, conversation);

    std::vector<model::Message> messages;
    if (list)
        messages =
            zalo_parse::extract_messages(*list, conversation, read.current_user, read.conversation);
    // A highlight of nothing but blanks counts as no highlight and falls through to the full read.
    if (highlighted && !trim(*highlighted).empty()) {
        read.messages.push_back(
            highlighted_message(*highlighted, messages, surface.conversation, read.conversation));
        read.scope = Scope::Selected;
        read.coverage.read = 1;
        // Several selected messages arrive as one copied text, so the coverage can exceed the
        // number of messages returned: five selected give one message and a coverage of 5.
        if (auto count = selected_count(shot.tree)) read.coverage.read = *count;
        return read;
    }
    // Keeps the first 300 in the order extract_messages returns them.
    if (messages.size() > k_message_limit) messages.resize(k_message_limit);
    read.scope = Scope::Entire;
    if (scope == "selected") read.note = std::string(k_no_highlight_note);
    // Counted before the move below, which leaves `messages` without a dependable size.
    read.coverage.read = messages.size();
    read.messages = std::move(messages);
    return read;
}

} // namespace

std::optional<std::int32_t> zalo_pid() {
    return ax::app_pid(channels::zalo::k_processes[0], ax::ExitStatus::ignored);
}

const Node* find_subrole(const Node& node, std::string_view subrole) {
    if (node.subrole == subrole) return &node;
    for (const auto& child : node.children) {
        if (const auto* found = find_subrole(child, subrole)) return found;
    }
    return nullptr;
}

const Node* find_landmark(const Node& root) { return find_subrole(root, k_landmark_subrole); }

// Joins what collect_header_text gathers. An empty pane gives an empty string, which
// classify_surface treats as a direct conversation.
std::string header_text(const Node& node) {
    std::vector<std::string_view> texts;
    collect_header_text(node, texts);
    std::string joined;
    for (auto text : texts) {
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

// Pre-order, static text only. Returning none at the list ends that branch, and the search goes on
// with its siblings.
std::optional<std::string> first_text(const Node& node) {
    if (node.subrole == k_list_subrole) return std::nullopt;
    if (node.role == "AXStaticText") {
        const auto value = trim(node.value);
        if (!value.empty() && !zalo_parse::is_meta(value)) return std::string(value);
    }
    for (const auto& child : node.children) {
        if (auto text = first_text(child)) return text;
    }
    return std::nullopt;
}

// True when the node or anything below it has the select word as its whole value.
bool in_message_select_mode(const Node& node) {
    if (is_select_word(lowered_trimmed(node.value))) return true;
    for (const auto& child : node.children) {
        if (in_message_select_mode(child)) return true;
    }
    return false;
}

// Pre-order: the node's own value is tried before its children, and text that merely contains
// digits is passed over.
std::optional<std::uint64_t> subtree_first_integer(const Node& node) {
    if (auto number = parse_decimal(trim(node.value))) return number;
    for (const auto& child : node.children) {
        if (auto number = subtree_first_integer(child)) return number;
    }
    return std::nullopt;
}

// The root is tried last, since its first integer may be any number in the window, such as an
// unread count, rather than the one beside the select word.
std::optional<std::uint64_t> selected_count(const Node& root) {
    for (const auto& child : root.children) {
        if (auto count = count_below(child)) return count;
    }
    if (in_message_select_mode(root)) return subtree_first_integer(root);
    return std::nullopt;
}

Surface classify_surface(bool landmark_found, std::string_view header) {
    if (!landmark_found) return Surface::unsupported(std::string(k_no_landmark));
    const auto lowered = text_utf8::to_lower(header);
    // Searched as substrings of the lowered header, so "12 Thành viên" makes a group. A header
    // with neither phrase is taken for a direct conversation.
    const bool group = lowered.find("thành viên") != std::string::npos ||
                       lowered.find("cộng đồng") != std::string::npos;
    return Surface::of_conversation(group ? ConversationKind::Group : ConversationKind::Dm);
}

std::optional<ax::Element> find_copy_button(const ax::Element& element, unsigned depth) {
    // A batch for this one search, for callers that have none to share.
    ax::Reads reads;
    return find_copy_button(reads, element, depth);
}

std::optional<ax::Element> find_copy_button(ax::Reads& reads, const ax::Element& element,
                                            unsigned depth) {
    return ax::find_first<ax::Element>(
        reads, element, depth, k_copy_button_depth,
        [&](const ax::Element& at) -> std::optional<ax::Element> {
            // An attribute that cannot be read counts as empty and matches no label. The whole
            // label must match, so "Copy link" is passed over.
            for (std::string_view name : {"AXValue", "AXTitle", "AXDescription"}) {
                if (is_copy_label(lowered_trimmed(reads.string(at, name).value_or("")))) return at;
            }
            return std::nullopt;
        });
}

// Missing permission and a Zalo that is not running are ordinary empty reads with a note; only a
// failure to create the application element is an error.
std::expected<ConversationRead, std::string> read_zalo(std::string_view scope) {
    if (!platform::ax::is_process_trusted()) return empty_read(false, ax::k_permission_note);
    const auto [pid, application] = ax::open_electron_app(zalo_pid);
    if (!pid) return empty_read(true, k_not_running);
    if (!application) return std::unexpected(std::string(k_create_failed));

    // Each snapshot is the first look after a wait: it starts a new batch.
    ax::Reads reads = read_batch();
    Snapshot shot;
    shot.element = ax::window_or_app(*application);
    shot.tree = snapshot(reads, shot.element, ax::Frames::with);
    bool woke = false;
    // When the pane is already there, Zalo is not brought forward and no time is spent waiting.
    if (!find_landmark(shot.tree)) {
        // Zalo builds its conversation pane only while it is in front.
        ax::set_bool_attr(*application, "AXFrontmost", true);
        woke = true;
        for (int attempt = 0; attempt < k_landmark_attempts; ++attempt) {
            platform::clock::sleep(k_landmark_pause);
            // Asked for again on each attempt, before the window is looked up and read.
            ax::enable_electron_a11y(*application);
            reads = read_batch();
            // Looked up anew because the window may have appeared or changed during the pause.
            shot.element = ax::window_or_app(*application);
            shot.tree = snapshot(reads, shot.element, ax::Frames::with);
            if (find_landmark(shot.tree)) break;
        }
    }

    // Runs even when no attempt found the landmark; the last snapshot then gives the unsupported
    // answer.
    auto read = read_snapshot(reads, shot, *pid, scope);
    // Every answer after waking Zalo gives the user their own window back, the unsupported one too.
    if (woke) bring_self_back();
    logbuf::logger(k_target)->debug(
        "[zalo_reader] pid={} scope={} kind={} read={} woke={}", read.pid, scope,
        read.kind ? channel::kind_name(*read.kind) : "none", read.coverage.read, woke);
    return read;
}

// The note names the first obstacle in the order permission, process, surface, so a later one
// shows only once the earlier ones are cleared.
channel::ConversationStatus build_status(bool trusted, bool running,
                                         std::optional<std::int32_t> pid, Surface surface) {
    channel::ConversationStatus status;
    status.trusted = trusted;
    status.running = running;
    // A pid passed for an app that is not running is dropped.
    status.pid = running ? pid : std::nullopt;
    if (!trusted)
        status.note = std::string(ax::k_permission_note);
    else if (!running)
        status.note = std::string(k_not_running);
    else if (surface.kind == Surface::Kind::Unsupported)
        status.note = std::string(k_unsupported_note);
    else
        status.note = std::string(k_detected_note);
    // Moved only after the note has been chosen from its kind.
    status.surface = std::move(surface);
    status.settings_url = std::string(k_settings_url);
    return status;
}

channel::ConversationStatus zalo_status() {
    if (!platform::ax::is_process_trusted())
        return build_status(false, false, std::nullopt, Surface::unknown());
    const auto [pid, application] = ax::open_electron_app(zalo_pid);
    if (!pid) return build_status(true, false, std::nullopt, Surface::unknown());
    if (!application) return build_status(true, true, pid, Surface::unknown());
    // No wait and no bringing Zalo forward: the status only looks.
    ax::Reads reads;
    // Classifying needs roles, subroles and texts but no positions, so frames are left out.
    const Node tree = snapshot(reads, ax::window_or_app(*application), ax::Frames::without);
    const Node* landmark = find_landmark(tree);
    return build_status(
        true, true, pid,
        classify_surface(landmark != nullptr, landmark ? header_text(*landmark) : ""));
}

std::optional<std::string> focused_window_title() { return ax::focused_window_title(zalo_pid); }

void clear_enhanced_ui() { ax::clear_enhanced_ui(zalo_pid); }

} // namespace morvik_lib::zalo_reader
