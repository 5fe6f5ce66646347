/*
 * Puts a reply into the Slack message box that best fits the scope. `insert_text` opens the app,
 * pauses, and walks the window once with `walk_composers`, which returns a box with the wanted
 * prefix or leaves fallbacks in `candidates`. The chosen box is focused before
 * `write_verify_or_copy` gets it along with the note for the clipboard case.
 */
#include "conversations/slack/slack_insert.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "conversations/box_insert.hpp"
#include "conversations/slack/slack_parse.hpp"
#include "conversations/slack/slack_reader.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"

namespace morvik_lib::slack_insert {
namespace {

using slack_reader::k_permission_note;
using slack_reader::open_slack;
using slack_reader::Root;
using slack_reader::root_of;
using std::chrono::milliseconds;

constexpr milliseconds k_enable_pause{250};
constexpr milliseconds k_write_pause{60};

} // namespace

std::optional<ax::Element> walk_composers(ax::Reads& reads, const ax::Element& element,
                                          unsigned depth, std::optional<std::string_view> prefix,
                                          ComposerCandidates& candidates) {
    return ax::find_first<ax::Element>(
        reads, element, depth, k_composer_depth,
        [&](const ax::Element& at) -> std::optional<ax::Element> {
            // An empty result lets the walk go on, so other elements are passed over.
            if (reads.string(at, "AXRole") != "AXTextArea") return std::nullopt;
            const std::string description = reads.string(at, "AXDescription").value_or("");
            // Just a prefix match ends the walk. Without a prefix the whole reachable tree is
            // searched and the result comes from the candidates.
            if (prefix && description.starts_with(*prefix)) return at;
            if (!candidates.known &&
                (description.starts_with("Message to") || description.starts_with("Reply"))) {
                candidates.known = at;
            }
            if (!candidates.first) candidates.first = at;
            return std::nullopt;
        });
}

std::expected<model::InsertResult, std::string> insert_text(std::string_view text,
                                                            std::string_view scope) {
    // Writing a blank reply would replace the user's draft with nothing and report success.
    if (slack_parse::is_blank(text)) return model::InsertResult{};
    if (!platform::ax::is_process_trusted()) return std::unexpected(std::string(k_permission_note));
    std::int32_t pid = 0;
    auto application = open_slack(pid);
    if (!application) return std::unexpected(application.error());
    platform::clock::sleep(k_enable_pause);
    const Root root = root_of(*application);

    // Stays empty for scopes other than these three, which leaves the choice to the fallbacks.
    std::optional<std::string_view> prefix;
    if (scope == "thread" || scope == "selected")
        prefix = "Reply";
    else if (scope == "channel")
        prefix = "Message to";
    ComposerCandidates candidates;
    ax::Reads reads;
    auto box = walk_composers(reads, root.element, 0, prefix, candidates);
    // A box with a known description is preferred to the first text area, which could belong to
    // something else, such as a search field.
    if (!box) box = candidates.known ? candidates.known : candidates.first;

    std::string_view reason = "Couldn't find Slack's message box";
    // Tests both that a box was found and that its element handle is set.
    if (box && *box) {
        reason = "Couldn't paste into Slack";
        // The app comes to the front first, then the box gets the focus, and the pause lets both
        // take effect before the write.
        ax::set_bool_attr(*application, "AXFrontmost", true);
        ax::set_bool_attr(*box, "AXFocused", true);
        platform::clock::sleep(k_write_pause);
    }
    return box_insert::write_verify_or_copy(box, text, k_write_pause,
                                            box_insert::copied_note(reason));
}

} // namespace morvik_lib::slack_insert
