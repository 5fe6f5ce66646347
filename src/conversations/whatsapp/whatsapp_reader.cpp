#include "conversations/whatsapp/whatsapp_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/ax.hpp"
#include "conversations/whatsapp/whatsapp_app.hpp"
#include "conversations/whatsapp/whatsapp_identity.hpp"
#include "conversations/whatsapp/whatsapp_parse.hpp"
#include "platform/ax.hpp"

namespace morvik_lib::whatsapp_reader {
namespace {

using channel::ConversationRead;
using channel::Scope;

const std::string k_target = "morvik_lib::whatsapp_reader";

constexpr std::string_view k_partial_selection =
    "Read {} of {} selected messages — scroll WhatsApp to load the rest, then read again.";

// Call buttons keep their isolates (U+2068, U+2069); only the direction marks go.
std::string without_direction_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 3) == "\u200E" || text.substr(i, 3) == "\u200F") {
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return std::string(text_utf8::trim(out));
}

// An optional '+', then ASCII digits only, within range.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> counter_of(const model::Node& node) {
    const auto label = text_utf8::to_lower(whatsapp_parse::normalize_label(node.description));
    const auto space = label.find(' ');
    if (space == std::string::npos) return std::nullopt;
    if (text_utf8::trim(std::string_view(label).substr(space + 1)) != "selected")
        return std::nullopt;
    return unsigned_number(std::string_view(label).substr(0, space));
}

// A read that ended before any message was looked at.
ConversationRead empty_read(bool trusted, std::int32_t pid, std::string_view note) {
    ConversationRead read = channel::empty_read(trusted, note, Scope::Entire);
    read.pid = pid;
    return read;
}

std::string kind_label(const std::optional<channel::ConversationKind>& kind) {
    return kind ? std::string(channel::kind_name(*kind)) : std::string("none");
}

template <typename Accept>
std::vector<model::Message>
messages_of(const model::Node& container, Accept accept, const std::optional<std::string>& title,
            double center_x, const std::optional<std::string>& own_name, std::size_t limit) {
    std::vector<model::Message> messages;
    for (const auto& row : container.children) {
        if (messages.size() >= limit) break;
        if (!accept(row)) continue;
        if (auto parsed = whatsapp_parse::parse_row(row, title, center_x)) {
            messages.push_back(whatsapp_parse::to_message(std::move(*parsed), own_name));
        }
    }
    return messages;
}

} // namespace

std::optional<std::int32_t> whatsapp_pid() {
    return ax::app_pid(channels::whatsapp::k_processes[0], ax::ExitStatus::ignored);
}

void walk(const model::Node& node, const std::function<void(const model::Node&)>& visit) {
    visit(node);
    for (const auto& child : node.children)
        walk(child, visit);
}

std::optional<std::string> find_title(const model::Node& root, std::string_view role,
                                      std::string_view container_label) {
    std::optional<std::string> best;
    walk(root, [&](const model::Node& node) {
        if (!role.empty() && node.role != role) return;
        auto label = whatsapp_parse::normalize_label(node.description);
        if (label.empty() || label == container_label) return;
        if (container_label.find(label) == std::string_view::npos) return;
        if (!best || label.size() > best->size()) best = std::move(label);
    });
    return best;
}

bool has_message_box(const model::Node& root) {
    bool found = false;
    walk(root, [&](const model::Node& node) { found = found || node.role == "AXTextArea"; });
    return found;
}

CallButtons call_buttons(const model::Node& root) {
    CallButtons buttons;
    walk(root, [&](const model::Node& node) {
        if (node.role != "AXButton") return;
        const auto label = without_direction_marks(node.description);
        if (label.starts_with("Start video call with") ||
            label.starts_with("Start voice call with")) {
            ++buttons.direct;
        } else if (label.starts_with("Open call dropdown menu with")) {
            buttons.group = true;
        }
    });
    return buttons;
}

std::optional<channel::ConversationKind> kind_of(const CallButtons& buttons) {
    if (buttons.group) return channel::ConversationKind::Group;
    if (buttons.direct > 0) return channel::ConversationKind::Dm;
    return std::nullopt;
}

std::optional<std::uint64_t> selection_count(const model::Node& root) {
    std::vector<const model::Node*> stack{&root};
    while (!stack.empty()) {
        const model::Node* node = stack.back();
        stack.pop_back();
        if (auto n = counter_of(*node)) return n;
        for (const auto& child : node->children)
            stack.push_back(&child);
    }
    return std::nullopt;
}

std::string partial_selection_note(std::uint64_t read, std::uint64_t selected) {
    return fmt::format(fmt::runtime(k_partial_selection), read, selected);
}

std::expected<ConversationRead, std::string> read_whatsapp(Scope scope) {
    if (!platform::ax::is_process_trusted()) return empty_read(false, 0, ax::k_permission_note);
    const auto [pid, application] = ax::open_app(whatsapp_pid);
    if (!pid) return empty_read(true, 0, k_not_running);
    if (!application) return std::unexpected(std::string(k_create_failed));

    const ax::Element root = ax::window_or_app(*application);
    std::size_t budget = channels::whatsapp::k_snapshot_budget;
    const model::Node snapshot = ax::snapshot_subtree_inner(
        root, channels::whatsapp::k_snapshot_depth, budget, ax::Frames::with);
    const auto own_name = whatsapp_identity::self_name();
    const auto log = logbuf::logger(k_target);

    const model::Node* container = whatsapp_parse::find_message_container(snapshot);
    if (!container) {
        auto read = empty_read(true, *pid,
                               has_message_box(snapshot) ? k_no_messages : k_unsupported_screen);
        log->debug("[whatsapp_reader] pid={} scope={} kind={} {} messages", *pid, read.scope.name(),
                   kind_label(read.kind), 0);
        return read;
    }

    const std::string container_label = whatsapp_parse::normalize_label(container->description);
    auto title = find_title(snapshot, "AXButton", container_label);
    if (!title) title = find_title(snapshot, "", container_label);
    const double center_x = container->x + container->width * 0.5;

    ConversationRead read;
    read.pid = *pid;
    read.scope = Scope::Entire;
    if (scope == Scope::Selected) {
        read.messages = messages_of(*container, whatsapp_parse::is_selected_message_row, title,
                                    center_x, own_name, std::numeric_limits<std::size_t>::max());
        if (!read.messages.empty()) {
            read.scope = Scope::Selected;
            if (const auto selected = selection_count(snapshot)) {
                const std::uint64_t count = read.messages.size();
                read.coverage.total = std::max(*selected, count);
                if (count < *selected) read.note = partial_selection_note(count, *selected);
            }
        } else {
            read.note = std::string(k_no_selection);
        }
    }
    if (read.scope != Scope::Selected) {
        read.messages = messages_of(
            *container,
            [](const model::Node& row) {
                return whatsapp_parse::is_message_row(row) ||
                       whatsapp_parse::is_selected_message_row(row);
            },
            title, center_x, own_name, k_message_limit);
    }

    read.kind = kind_of(call_buttons(snapshot));
    read.conversation = std::move(title);
    read.coverage.found = true;
    read.coverage.read = read.messages.size();
    read.current_user = own_name;
    log->debug("[whatsapp_reader] pid={} scope={} kind={} {} messages", read.pid, read.scope.name(),
               kind_label(read.kind), read.messages.size());
    return read;
}

} // namespace morvik_lib::whatsapp_reader
