/*
 * Puts a reply into WhatsApp's message box. box_insert does the shared work: the checks at the
 * start, the search through the tree, and the write with its read-back or copy. The code here
 * supplies the WhatsApp parts, namely the process lookup, the error texts and what counts as the
 * box.
 */
#include "conversations/whatsapp/whatsapp_insert.hpp"

#include <chrono>

#include "base/logbuf.hpp"
#include "conversations/box_insert.hpp"
#include "conversations/whatsapp/whatsapp_reader.hpp"

namespace morvik_lib::whatsapp_insert {
namespace {

const std::string k_target = "morvik_lib::whatsapp_insert";

constexpr std::chrono::milliseconds k_read_back_pause{60};

} // namespace

std::optional<ax::Element> find_composer(const ax::Element& element, unsigned depth) {
    // A cache of its own for each call, so nothing read during an earlier insertion is reused.
    ax::Reads reads;
    return find_composer(reads, element, depth);
}

std::optional<ax::Element> find_composer(ax::Reads& reads, const ax::Element& element,
                                         unsigned depth) {
    return box_insert::find_box(
        reads, element, depth, k_composer_depth,
        [&](const ax::Element& at) { return reads.string(at, "AXRole") == "AXTextArea"; });
}

std::expected<model::InsertResult, std::string> insert_whatsapp(std::string_view text) {
    auto started =
        box_insert::start(text, whatsapp_reader::whatsapp_pid, box_insert::Tree::plain,
                          {whatsapp_reader::k_not_running, whatsapp_reader::k_create_failed});
    if (!started) return std::unexpected(started.error());
    // The start can succeed with nothing to insert; the default result is then returned and the
    // app is not touched.
    if (!*started) return model::InsertResult{};
    const auto [trimmed, pid, application] = **started;

    // Brought to the front before the window is looked up and the box searched.
    ax::set_bool_attr(application, "AXFrontmost", true);
    const ax::Element root = ax::window_or_app(application);
    const auto log = logbuf::logger(k_target);
    const auto box = find_composer(root, 0);
    if (!box) log->debug("[whatsapp_insert] pid={} composer_found=false copied=true", pid);
    // Called even when no box was found, since the copy to the clipboard happens in there.
    auto result = box_insert::write_verify_or_copy(box, trimmed, k_read_back_pause, "");
    if (box && result && result->inserted)
        log->debug("[whatsapp_insert] pid={} inserted=true via=axvalue copied=false", pid);
    else if (box)
        log->debug("[whatsapp_insert] pid={} inserted=false copied=true", pid);
    return result;
}

} // namespace morvik_lib::whatsapp_insert
