/*
 * Turns the raw parts of a streamed completion into reply pieces. Each part is decoded to UTF-8
 * and split into lines; an unfinished line waits for the next part. Complete lines add their
 * content to the reply and leave spans, which are then handed to the callback with a cancel test
 * before each.
 */
#include "sse_body.hpp"

#include <fmt/format.h>

namespace morvik_lib::ai {

// For "data: a\ndata: b" the result is 8: the second line has no feed yet and stays with the
// caller.
std::size_t drain_lines(std::string_view text, ChunkReader& reader, std::string& reply,
                        std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
    std::size_t start = 0;
    for (std::size_t feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n', start)) {
        const std::string_view line = text_utf8::trim(text.substr(start, feed - start));
        start = feed + 1;
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        const std::string_view payload = text_utf8::trim(line.substr(5));
        if (payload.empty() || payload == "[DONE]") continue;
        const std::string_view content = reader.first_content(payload);
        if (content.empty()) continue;
        // An offset, not a view, since appending may move the reply's buffer; it is taken before
        // the append.
        pieces.emplace_back(reply.size(), content.size());
        reply += content;
    }
    return start;
}

SseBody::SseBody(const PieceCallback& on_piece, const CancelTest& cancelled)
    : m_on_piece(on_piece), m_cancel_test(cancelled) {}

// The part's text is read where it lies; only a line begun in an earlier part, and the
// unfinished end, are copied into the line buffer.
void SseBody::drain(std::string_view text) {
    if (!m_line.empty()) {
        const std::size_t feed = text.find('\n');
        if (feed == std::string_view::npos) {
            m_line += text;
            return;
        }
        // The feed goes in too, otherwise drain_lines would not count the line as complete.
        m_line += text.substr(0, feed + 1);
        drain_lines(m_line, m_reader, m_reply, m_pieces);
        m_line.clear();
        text.remove_prefix(feed + 1);
    }
    const std::size_t used = drain_lines(text, m_reader, m_reply, m_pieces);
    m_line.assign(text.substr(used));
}

bool SseBody::stop_if_cancelled() {
    const bool yes = m_cancel_test && m_cancel_test();
    if (yes) m_cancelled = true;
    return yes;
}

bool SseBody::idle() { return !stop_if_cancelled(); }

bool SseBody::take(std::string_view part) {
    if (stop_if_cancelled()) return false;
    // Spans last for one part, but their offsets count from the start of the whole reply.
    m_pieces.clear();
    drain(m_decoder.feed_view(part, m_scratch));
    for (const auto& [offset, size] : m_pieces) {
        if (stop_if_cancelled()) return false;
        // A reply past the cap ends the run; what was handed on stays handed on.
        m_handed_bytes += size;
        // Counted before the callback, so the piece that crosses the cap is not handed on.
        if (m_handed_bytes > k_max_reply_bytes) {
            m_overflow = fmt::format("stream error: reply longer than {} bytes", k_max_reply_bytes);
            return false;
        }
        if (m_on_piece) {
            m_piece.assign(m_reply, offset, size);
            m_on_piece(m_piece);
        }
    }
    // Only the unfinished tail is measured, after the complete lines were handed on.
    if (m_line.size() > k_max_line_bytes) {
        m_overflow = fmt::format("stream error: event line longer than {} bytes", k_max_line_bytes);
        return false;
    }
    return true;
}

} // namespace morvik_lib::ai
