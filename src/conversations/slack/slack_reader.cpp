/*
 * Turns what Slack shows on screen into a conversation read by walking the accessibility tree of
 * its focused window. read_slack drives it: check the permission, open the application, wait until
 * message rows turn up, settle the scope, collect messages, then fill in authors and narrow or
 * annotate the result. The tree searches share one Reads object, and their depth limits, budgets
 * and Visits records keep them bounded. The warm-up has to come before the scope is chosen, since
 * the choice rests on lists and selections found in the tree. The text work on collected messages
 * is left to slack_parse.
 */
#include "conversations/slack/slack_reader.hpp"

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/clipboard.hpp"
#include "conversations/slack/slack_app.hpp"
#include "conversations/slack/slack_identity.hpp"
#include "conversations/slack/slack_parse.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"

namespace morvik_lib::slack_reader {
namespace {

using channel::ConversationRead;
using channel::Scope;
using std::chrono::milliseconds;

const std::string k_target = "morvik_lib::slack_reader";

// Together these bound the pauses: 12 attempts of 300 ms each come to 3.6 s, plus the time the
// tree reads take.
constexpr int k_warmup_attempts = 12;
constexpr milliseconds k_warmup_pause{300};

std::string attr_or_empty(ax::Reads& reads, const ax::Element& element, std::string_view name) {
    return reads.string(element, name).value_or("");
}

// Absent and all-blank text both become none, so callers need a single test.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = text_utf8::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Slack's timestamp links read like "Today at 9:41 AM".
bool is_time_description(std::string_view description) {
    // Both parts are needed: "Today at 9:41 AM" passes, while a link described as "Today" fails on
    // " at ". The test is case-sensitive and looks anywhere in the text.
    return description.find(" at ") != std::string_view::npos &&
           (description.find("AM") != std::string_view::npos ||
            description.find("PM") != std::string_view::npos);
}

// A search's own record, inside the walk `outer` when there is one.
ax::Visits within(std::size_t budget, const ax::Visits* outer, const ax::Element& start) {
    // The start is handed over because the outer walk may already have entered it:
    // find_messages_in enters a row and then starts the author, time and body searches at that
    // same row.
    return outer ? ax::Visits(budget, *outer, start) : ax::Visits(budget);
}

// Whether a message row is met within the count's order and budget (the count would be non-zero).
bool any_message_row(ax::Reads& reads, ax::Visits& visits, const ax::Element& element,
                     unsigned depth, std::size_t& budget) {
    // The cheap limits come first, so an element beyond the depth or budget is not entered in the
    // visits record. The budget is one counter shared by the whole recursion by reference, not an
    // allowance per branch, and an element that enter refuses costs nothing.
    if (depth > k_row_depth || budget == 0 || !visits.enter(element)) return false;
    --budget;
    if (is_message_row(reads, element)) return true;
    bool found = false;
    reads.for_each_child(element, [&](const ax::Element& child) {
        // The callback cannot end the iteration, so once a row is found or the budget is spent the
        // remaining children are passed over here.
        if (!found && budget > 0) found = any_message_row(reads, visits, child, depth + 1, budget);
    });
    return found;
}

void find_messages_in(ax::Reads& reads, ax::Visits& visits, const ax::Element& element,
                      unsigned depth, std::vector<model::Message>& messages, std::size_t limit,
                      std::string& carried_author) {
    // The size test is repeated on entry because siblings still get their call after the limit is
    // reached; those calls return at once.
    if (depth > k_row_depth || messages.size() >= limit || !visits.enter(element)) return;
    if (!is_message_row(reads, element)) {
        reads.for_each_child(element, [&](const ax::Element& child) {
            // The carried author goes by reference through the whole walk, so a row can take its
            // author from a row in a neighbouring subtree.
            find_messages_in(reads, visits, child, depth + 1, messages, limit, carried_author);
        });
        // A row is not searched for further rows: a row nested inside another adds no message of
        // its own.
        return;
    }
    model::Message message;
    // Author, time and body are three separate searches from the row. Each builds its own record
    // from the same outer one, so what the author search met does not hide anything from the body
    // search.
    auto own = first_author(reads, element, 0, &visits);
    message.author = (own && !slack_parse::is_blank(*own)) ? *own : carried_author;
    if (!slack_parse::is_blank(message.author)) carried_author = message.author;
    message.time = first_time(reads, element, 0, &visits).value_or("");
    std::vector<std::string> pieces;
    collect_body(reads, element, 0, pieces, &visits);
    // Pieces are joined by one space: "Hello" and "world" give "Hello world".
    message.text = fmt::format("{}", fmt::join(pieces, " "));
    // A row with blank text is still kept when it has an author, even a carried one; it is skipped
    // when both are blank.
    if (!slack_parse::is_blank(message.text) || !slack_parse::is_blank(message.author)) {
        messages.push_back(std::move(message));
    }
}

void collect_body_in(ax::Reads& reads, ax::Visits& visits, const ax::Element& element,
                     unsigned depth, std::vector<std::string>& pieces) {
    if (depth > k_body_depth || !visits.enter(element)) return;
    const auto description = reads.string(element, "AXDescription");
    // Returning here leaves out the whole subtree, so no label below it ends up in the message
    // text.
    if (description == "Message actions") return;
    const auto role = attr_or_empty(reads, element, "AXRole");
    if (role == "AXStaticText") {
        if (auto value = non_blank_trimmed(reads.string(element, "AXValue")))
            pieces.push_back(std::move(*value));
    } else if (role == "AXLink" && description && is_time_description(*description)) {
        // The timestamp is reported separately by first_time; skipping the link with its children
        // keeps it from being repeated in the body.
        return;
    }
    reads.for_each_child(element, [&](const ax::Element& child) {
        collect_body_in(reads, visits, child, depth + 1, pieces);
    });
}

void find_scoped_messages_in(ax::Reads& reads, ax::Visits& visits, const ax::Element& element,
                             ListKind kind, std::vector<model::Message>& messages, unsigned depth) {
    // A non-empty result stops the search, so messages of two lists are not mixed. A matching list
    // that yields nothing leaves the result empty, and the search goes on to later lists.
    if (depth > k_list_depth || !messages.empty() || !visits.enter(element)) return;
    if (content_list_kind(reads, element) == kind) {
        // The carried author starts empty for each list, so an author does not leak from one list
        // into another. The depth restarts at 0 as well, giving rows their full k_row_depth below
        // the list.
        std::string carried;
        find_messages(reads, element, 0, messages, k_message_limit, carried, &visits);
        return;
    }
    reads.for_each_child(element, [&](const ax::Element& child) {
        find_scoped_messages_in(reads, visits, child, kind, messages, depth + 1);
    });
}

// Each attempt reads afresh after its pause; the read goes on with what the last attempt read.
void warm_up(ax::Reads& reads, const ax::Element& root) {
    for (int attempt = 0; attempt < k_warmup_attempts; ++attempt) {
        // The pause precedes the check, so even a tree that is ready at once costs 300 ms. When
        // every attempt fails the function simply returns, and the read continues with whatever is
        // there.
        platform::clock::sleep(k_warmup_pause);
        reads = ax::Reads(ax::Reads::Extra::selection);
        std::size_t budget = k_count_budget;
        ax::Visits visits(ax::k_window_visits);
        if (any_message_row(reads, visits, root, 0, budget)) return;
        // After the last attempt no wait follows, so no waiting line is logged.
        if (attempt + 1 < k_warmup_attempts) {
            logbuf::logger(k_target)->debug(
                "[slack_reader] attempt {}: {} message rows, waiting for tree…", attempt, 0);
        }
    }
}

// The focused element's text, when the root names a focused element with any.
std::optional<std::string> focused_text(ax::Reads& reads, const ax::Element& root) {
    auto focused = reads.attr(root, "AXFocusedUIElement");
    if (!focused) return std::nullopt;
    const auto* element = focused->get_if<ax::Element>();
    if (!element || !*element) return std::nullopt;
    // The value is preferred; the description is used when the value is missing or blank.
    for (std::string_view name : {"AXValue", "AXDescription"}) {
        auto text = reads.string(*element, name);
        if (text && !slack_parse::is_blank(*text)) return text;
    }
    return std::nullopt;
}

std::optional<std::string> name_of(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    return conversation_name(*title);
}

} // namespace

std::optional<std::int32_t> target_pid() {
    return ax::app_pid(channels::slack::k_processes[0], ax::ExitStatus::checked);
}

bool is_message_row(ax::Reads& reads, const ax::Element& element) {
    // Just the direct children are looked at, so a group that holds a row deeper down is not taken
    // for a row itself.
    if (reads.string(element, "AXRole") != "AXGroup") return false;
    bool document = false;
    reads.for_each_child(element, [&](const ax::Element& child) {
        if (!document) document = reads.string(child, "AXSubrole") == "AXDocument";
    });
    return document;
}

void find_messages(ax::Reads& reads, const ax::Element& element, unsigned depth,
                   std::vector<model::Message>& messages, std::size_t limit,
                   std::string& carried_author, const ax::Visits* outer) {
    // Searches over a window or list use the window allowance; the per-row searches below use the
    // row allowance.
    ax::Visits visits = within(ax::k_window_visits, outer, element);
    find_messages_in(reads, visits, element, depth, messages, limit, carried_author);
}

std::optional<std::string> first_author(ax::Reads& reads, const ax::Element& element,
                                        unsigned depth, const ax::Visits* outer) {
    ax::Visits visits = within(ax::k_row_visits, outer, element);
    return ax::find_first<std::string>(reads, visits, element, depth, k_author_depth,
                                       [&](const ax::Element& at) -> std::optional<std::string> {
                                           if (reads.string(at, "AXRole") != "AXButton")
                                               return std::nullopt;
                                           // A button with a blank title gives none, which lets
                                           // the search move on to the next button.
                                           return non_blank_trimmed(reads.string(at, "AXTitle"));
                                       });
}

std::optional<std::string> first_time(ax::Reads& reads, const ax::Element& element, unsigned depth,
                                      const ax::Visits* outer) {
    ax::Visits visits = within(ax::k_row_visits, outer, element);
    return ax::find_first<std::string>(reads, visits, element, depth, k_author_depth,
                                       [&](const ax::Element& at) -> std::optional<std::string> {
                                           if (reads.string(at, "AXRole") != "AXLink")
                                               return std::nullopt;
                                           auto description = reads.string(at, "AXDescription");
                                           if (description && is_time_description(*description))
                                               return std::string(text_utf8::trim(*description));
                                           return std::nullopt;
                                       });
}

void collect_body(ax::Reads& reads, const ax::Element& element, unsigned depth,
                  std::vector<std::string>& pieces, const ax::Visits* outer) {
    ax::Visits visits = within(ax::k_row_visits, outer, element);
    collect_body_in(reads, visits, element, depth, pieces);
}

ListKind content_list_kind(ax::Reads& reads, const ax::Element& element) {
    if (reads.string(element, "AXRole") != "AXList" ||
        reads.string(element, "AXSubrole") != "AXContentList") {
        return ListKind::NotAList;
    }
    const auto description = reads.string(element, "AXDescription");
    // A list without a usable description counts as no list. Otherwise the prefix decides: "Thread
    // in general" is a thread list, any other non-blank description a channel list.
    if (!description || slack_parse::is_blank(*description)) return ListKind::NotAList;
    return description->starts_with("Thread in") ? ListKind::ThreadList : ListKind::ChannelList;
}

std::optional<std::string> scoped_list_desc(ax::Reads& reads, const ax::Element& element,
                                            ListKind kind, unsigned depth) {
    return ax::find_first<std::string>(reads, element, depth, k_list_depth,
                                       [&](const ax::Element& at) -> std::optional<std::string> {
                                           if (content_list_kind(reads, at) != kind)
                                               return std::nullopt;
                                           return attr_or_empty(reads, at, "AXDescription");
                                       });
}

void find_scoped_messages(ax::Reads& reads, const ax::Element& element, ListKind kind,
                          std::vector<model::Message>& messages, unsigned depth) {
    // One visits record spans the whole search, including the row searches inside a matching list,
    // which receive it as their outer walk.
    ax::Visits visits(ax::k_window_visits);
    find_scoped_messages_in(reads, visits, element, kind, messages, depth);
}

std::string conversation_name(std::string_view title) {
    // Without a " - " the find gives npos and the whole title is kept: "general" stays "general".
    return std::string(text_utf8::trim(title.substr(0, title.find(" - "))));
}

std::optional<std::string> focused_window_title() { return ax::focused_window_title(target_pid); }

void clear_enhanced_ui() { ax::clear_enhanced_ui(target_pid); }

Root root_of(const ax::Element& application) {
    auto window = ax::focused_window(application);
    // The fallback carries no title, so the read then has no conversation name.
    if (!ax::is_element(window)) return {application, std::nullopt};
    return {*window, ax::string_attr(*window, "AXTitle")};
}

std::expected<ax::Element, std::string> open_slack(std::int32_t& pid_out) {
    const auto [pid, application] = ax::open_electron_app(target_pid);
    // The process is tested first so that a Slack that is not running gets its own message.
    // pid_out is written on success alone.
    if (!pid) return std::unexpected(std::string(k_not_running));
    if (!application) return std::unexpected(std::string(k_create_failed));
    pid_out = *pid;
    return *application;
}

std::expected<ConversationRead, std::string> read_slack(std::string_view scope) {
    // A missing permission is returned as an empty read with a note, whereas a failure to open
    // Slack below is returned as an error.
    if (!platform::ax::is_process_trusted()) {
        logbuf::warn(k_target, "[slack_reader] {}", k_permission_note);
        return channel::empty_read(false, k_permission_note);
    }
    ConversationRead read;
    auto application = open_slack(read.pid);
    if (!application) return std::unexpected(application.error());
    const Root root = root_of(*application);
    // warm_up replaces this object before anything is read through it, so both places must ask for
    // the same extra.
    ax::Reads reads(ax::Reads::Extra::selection);
    warm_up(reads, root.element);

    // The flattened lines only feed the debug summary: skip the walk when nobody sees it.
    const auto log = logbuf::logger(k_target);
    std::vector<model::Line> lines;
    if (log->should_log(spdlog::level::debug)) {
        std::size_t line_budget = ax::k_walk_line_budget;
        ax::walk(reads, root.element, 0, lines, ax::k_walk_max_depth, line_budget);
    }

    // The default also covers scope names not matched below.
    Scope effective = Scope::Channel;
    std::vector<std::string> selections;
    std::optional<std::string> thread_desc;
    if (scope == "auto") {
        // "auto" tries highlighted text first, then an open thread, then the channel. The thread
        // description found here is kept and spares a second search further down.
        selections = ax::all_nonempty_selected_texts(reads, root.element, 0);
        if (!selections.empty()) {
            effective = Scope::Selected;
        } else if ((thread_desc = scoped_list_desc(reads, root.element, ListKind::ThreadList, 0))) {
            effective = Scope::Thread;
        }
    } else if (scope == "thread") {
        effective = Scope::Thread;
    } else if (scope == "selected") {
        effective = Scope::Selected;
        selections = ax::all_nonempty_selected_texts(reads, root.element, 0);
    }

    std::vector<model::Message> messages;
    if (effective == Scope::Selected) {
        if (selections.empty())
            read.note = "No highlighted text found in Slack.";
        else
            messages = slack_parse::selected_messages(selections);
    } else {
        const ListKind kind =
            effective == Scope::Thread ? ListKind::ThreadList : ListKind::ChannelList;
        find_scoped_messages(reads, root.element, kind, messages, 0);
        // Only a channel read falls back to rows anywhere under the root. A thread read does not,
        // as those rows could belong to the channel.
        if (effective == Scope::Channel && messages.empty()) {
            std::string carried;
            find_messages(reads, root.element, 0, messages, k_message_limit, carried);
        }
    }
    // Returns before coverage and the current user are filled in, so an empty thread read carries
    // just the pid, conversation name and scope.
    if (effective == Scope::Thread && messages.empty()) {
        read.conversation = name_of(root.title);
        read.scope = Scope::Thread;
        return read;
    }

    // Highlighted text may begin in the middle of a message, so its messages stay even without an
    // author; rows from the tree that still lack one are dropped.
    messages = slack_parse::fill_authors_with(
        std::move(messages), effective == Scope::Selected ? slack_parse::Unattributed::keep
                                                          : slack_parse::Unattributed::drop);
    if (effective == Scope::Thread) {
        // Still empty when the caller asked for "thread" by name, as that branch does not look for
        // the list.
        if (!thread_desc)
            thread_desc = scoped_list_desc(reads, root.element, ListKind::ThreadList, 0);
        // Counted on the messages returned, after unattributed rows were dropped.
        if (auto total =
                thread_desc ? slack_parse::declared_thread_total(*thread_desc) : std::nullopt) {
            // For example, "400 replies" declares 401 messages while the walk stops at 300, so the
            // note is set and the total recorded. Without a note the total is left unset.
            if (auto note = slack_parse::thread_truncation_note(messages.size(), *total)) {
                read.note = std::move(*note);
                read.coverage.total = total;
            }
        }
    } else if (effective == Scope::Channel) {
        // Runs after authors are filled in. The scope changes only when a narrower range comes
        // back; otherwise the whole channel list stays.
        if (auto narrowed =
                slack_parse::narrow_to_focus(focused_text(reads, root.element), messages)) {
            messages = std::move(*narrowed);
            effective = Scope::FocusedConversation;
        }
    }

    read.conversation = name_of(root.title);
    read.current_user = slack_identity::slack_self_name(reads);
    read.scope = effective;
    read.coverage.found = true;
    // Counted after dropping and narrowing, so it matches the list that is returned.
    read.coverage.read = messages.size();
    log->debug("[slack_reader] pid={} scope={} parsed {} messages ({} text lines)", read.pid,
               effective.name(), messages.size(), lines.size());
    // Moved last, because the count and the log line above still need the list.
    read.messages = std::move(messages);
    return read;
}

} // namespace morvik_lib::slack_reader
