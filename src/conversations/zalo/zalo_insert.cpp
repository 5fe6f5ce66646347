/*
 * Puts a text into the message box: insert_zalo finds the box, then goes from one route to the
 * next until one reports success. The two finders are depth-limited tree searches, and their
 * overloads with reads let several searches share what was already asked of the app. The app has
 * to be in front before a click or paste, because the keys go to whichever app is frontmost. Both
 * paste routes fill the clipboard before they click, so a paste that cannot be made still leaves
 * the text there.
 */
#include "conversations/zalo/zalo_insert.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/box_insert.hpp"
#include "conversations/clipboard.hpp"
#include "conversations/zalo/zalo_parse.hpp"
#include "conversations/zalo/zalo_reader.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"
#include "platform/events.hpp"

namespace morvik_lib::zalo_insert {
namespace {

namespace events = platform::events;
using std::chrono::milliseconds;
using text_utf8::trim;

const std::string k_target = "morvik_lib::zalo_insert";
// The debug lines keep the reader's tag: one tag for everything done to Zalo.

constexpr milliseconds k_enable_pause{250};
// With the 300 ms pause before each attempt this waits up to 3.6 seconds, plus the time of the
// searches themselves.
constexpr int k_composer_attempts = 12;
constexpr milliseconds k_composer_pause{300};
constexpr milliseconds k_front_pause{60};
constexpr milliseconds k_triple_click_pause{220};
constexpr milliseconds k_value_pause{60};
constexpr milliseconds k_click_pause{120};

constexpr std::string_view k_no_box = "Couldn't find Zalo's message box";
constexpr std::string_view k_no_paste = "Couldn't paste into Zalo";

// Down and up at the point; the pairs of a triple click carry click states 1, 2 and 3. The
// clicking stops at the first event that cannot be made.
void click(const events::Source& source, ax::Point at, int clicks) {
    for (int state = 1; state <= clicks; ++state) {
        for (auto kind : {events::Mouse::left_down, events::Mouse::left_up}) {
            auto event = source.mouse(kind, at, state);
            if (!event) return;
            events::post(*event);
        }
    }
}

void click_at(ax::Point at, int clicks) {
    if (auto source = events::create_source()) click(*source, at, clicks);
}

} // namespace

std::optional<ax::Element> find_zalo_composer(const ax::Element& element, unsigned depth) {
    ax::Reads reads;
    return find_zalo_composer(reads, element, depth);
}

std::optional<ax::Element> find_zalo_composer(ax::Reads& reads, const ax::Element& element,
                                              unsigned depth) {
    return ax::find_first<ax::Element>(
        reads, element, depth, k_search_depth,
        [&](const ax::Element& at) -> std::optional<ax::Element> {
            if (reads.string(at, "AXRole") != "AXGroup") return std::nullopt;
            const std::string description = reads.string(at, "AXDescription").value_or("");
            const auto trimmed = trim(description);
            // Only leading white space is dropped: trimmed points into description, so the
            // difference of the two pointers is the number of bytes to skip, 2 for a description
            // that starts with two blanks. An empty trim result is handled apart, as its pointer
            // need not lie inside description.
            const auto text =
                trimmed.empty()
                    ? std::string_view{}
                    : std::string_view(description)
                          .substr(static_cast<std::size_t>(trimmed.data() - description.data()));
            if (text.size() < zalo_parse::k_placeholder_prefix.size() ||
                !text.starts_with(zalo_parse::k_placeholder_prefix))
                return std::nullopt;
            // The group itself is preferred, then the first writable element below it. When
            // neither can be written the group is still returned, so that insert_zalo can fall
            // back to clicking into it and pasting.
            if (box_insert::value_settable(at)) return at;
            if (auto below = box_insert::first_settable_below(reads, at, k_settable_depth))
                return below;
            return at;
        });
}

std::optional<ax::Element> find_message_element(const ax::Element& element,
                                                std::string_view highlighted, unsigned depth) {
    ax::Reads reads;
    return find_message_element(reads, element, highlighted, depth);
}

std::optional<ax::Element> find_message_element(ax::Reads& reads, const ax::Element& element,
                                                std::string_view highlighted, unsigned depth) {
    return ax::find_first<ax::Element>(reads, element, depth, k_search_depth,
                                       [&](const ax::Element& at) -> std::optional<ax::Element> {
                                           if (reads.string(at, "AXRole") != "AXStaticText")
                                               return std::nullopt;
                                           auto value = reads.string(at, "AXValue");
                                           if (!value) return std::nullopt;
                                           const auto text = trim(*value);
                                           const auto wanted = trim(highlighted);
                                           // Length is counted in characters, not bytes, since one
                                           // Vietnamese letter can take several bytes. Containment
                                           // is tested both ways: the highlight may be part of a
                                           // message, or may reach beyond one text. With "nhé"
                                           // highlighted, "OK nhé" matches, while "OK" is too
                                           // short to match anything. A blank highlight would be
                                           // found in any text, so it has to be non-empty.
                                           if (text_utf8::decode(text).cps.size() > 2 &&
                                               !zalo_parse::is_meta(text) &&
                                               (text.find(wanted) != std::string_view::npos ||
                                                wanted.find(text) != std::string_view::npos)) {
                                               return at;
                                           }
                                           return std::nullopt;
                                       });
}

bool paste_into_frontmost() {
    auto source = events::create_source();
    if (!source) return false;
    auto down = source->keyboard(events::k_key_v, true);
    auto up = source->keyboard(events::k_key_v, false);
    // Both events exist before either is posted, so a failure here cannot leave the key pressed
    // without its release.
    if (!down || !up) return false;
    // The flag on the events themselves makes the V a Command+V; no separate press of the Command
    // key is posted.
    down->flags = events::k_flag_command;
    up->flags = events::k_flag_command;
    events::post(*down);
    events::post(*up);
    return true;
}

std::expected<model::InsertResult, std::string> insert_zalo(std::string_view raw_text,
                                                            zalo_parse::Conversation conversation) {
    auto started = box_insert::start(raw_text, zalo_reader::zalo_pid, box_insert::Tree::electron,
                                     {zalo_reader::k_not_running, zalo_reader::k_create_failed});
    // An outer error is passed on; an empty inner value means there is nothing to write and gives
    // a default result instead of an error.
    if (!started) return std::unexpected(started.error());
    if (!*started) return model::InsertResult{};
    // These names refer into started, which therefore has to live until the function returns.
    const auto& [text, pid, application] = **started;
    const auto log = logbuf::logger(k_target);

    // Electron builds its accessibility tree on request and not at once, so the first search waits
    // a little.
    platform::clock::sleep(k_enable_pause);
    auto box = find_zalo_composer(ax::window_or_app(application), 0);
    if (!box) {
        ax::set_bool_attr(application, "AXFrontmost", true);
        // The loop ends as soon as the box is found. The tree is requested again and the window
        // fetched anew on each attempt, because an earlier root may predate the content.
        for (int attempt = 0; attempt < k_composer_attempts && !box; ++attempt) {
            platform::clock::sleep(k_composer_pause);
            ax::enable_electron_a11y(application);
            box = find_zalo_composer(ax::window_or_app(application), 0);
        }
    }
    if (!box) {
        ax::set_bool_attr(application, "AXFrontmost", true);
        // Without a box the call still succeeds: the result says not inserted but copied and
        // carries a note. Only a failed copy becomes an error.
        if (auto copied = clipboard::copy_to_clipboard(text); !copied)
            return std::unexpected(copied.error());
        log->debug("[zalo_reader] insert pid={} composer_found=false copied=true", pid);
        return model::InsertResult{false, true, box_insert::copied_note(k_no_box)};
    }

    ax::set_bool_attr(application, "AXFrontmost", true);
    platform::clock::sleep(k_front_pause);
    const ax::Element root = ax::window_or_app(application);
    // One look at the window between the pause and the click: each element is asked once.
    ax::Reads reads(ax::Reads::Extra::both);
    // A missing highlight, message or frame is no failure; control goes on to writing the box
    // found above.
    if (auto highlighted = ax::first_nonempty_selected_text(reads, root, 0)) {
        auto message = find_message_element(reads, root, *highlighted, 0);
        auto frame = message ? reads.frame(*message) : std::nullopt;
        // For a message at (100, 200) that is 80 wide and 40 high, the click goes to (94, 220) in
        // a group and to (140, 194) in a direct conversation.
        if (frame) {
            // Beside the bubble: left of it in a group, where the avatar column is, above it
            // otherwise.
            const ax::Point at =
                conversation == zalo_parse::Conversation::group
                    ? ax::Point{frame->x - k_click_offset, frame->y + frame->height / 2}
                    : ax::Point{frame->x + frame->width / 2, frame->y - k_click_offset};
            log->debug("[zalo_reader] reply group={} click=({}, {})",
                       conversation == zalo_parse::Conversation::group, at.x, at.y);
            // The copy comes before the click, so nothing but the short pause lies between click
            // and paste. If it fails the insertion ends here, as pasting would insert whatever the
            // clipboard held before.
            if (auto copied = clipboard::copy_to_clipboard(text); !copied)
                return std::unexpected(copied.error());
            click_at(at, 3);
            platform::clock::sleep(k_triple_click_pause);
            if (paste_into_frontmost()) {
                log->debug("[zalo_reader] insert pid={} inserted=true via=reply_paste copied=true",
                           pid);
                return model::InsertResult{true, true, ""};
            }
        }
    }

    // This route itself uses neither clipboard nor mouse. A write that is not confirmed falls
    // through to the paste below.
    if (box_insert::write_and_verify(*box, text, k_value_pause)) {
        log->debug("[zalo_reader] insert pid={} inserted=true via=axvalue copied=false", pid);
        return model::InsertResult{true, false, ""};
    }

    if (auto copied = clipboard::copy_to_clipboard(text); !copied)
        return std::unexpected(copied.error());
    (void)platform::ax::set_attribute(application, "AXFocusedUIElement", ax::Value(*box));
    // The paste lands wherever the keyboard focus is, so focus is requested on the app and on the
    // box, and a click in the middle of the box follows. Results are not checked; without a frame
    // the click is left out and the two focus requests have to suffice.
    ax::set_bool_attr(*box, "AXFocused", true);
    if (auto frame = ax::element_frame(*box)) {
        click_at(ax::Point{frame->x + frame->width / 2, frame->y + frame->height / 2}, 1);
    }
    platform::clock::sleep(k_click_pause);
    if (paste_into_frontmost()) {
        log->debug("[zalo_reader] insert pid={} inserted=true via=paste copied=true", pid);
        return model::InsertResult{true, true, ""};
    }
    // The key events could not be made; the text stays on the clipboard and the note tells the
    // user.
    log->debug("[zalo_reader] insert pid={} inserted=false copied=true", pid);
    return model::InsertResult{false, true, box_insert::copied_note(k_no_paste)};
}

} // namespace morvik_lib::zalo_insert
