#pragma once
// The success body of a streamed completion, part by part: UTF-8 decoding, the event lines, the
// pieces they carry, the cancel test between them and the caps on a line and on the reply.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai.hpp"
#include "event_scan.hpp"
#include "text_utf8.hpp"

namespace morvik_lib::ai {

// An unfinished event line past this size ends the run.
inline constexpr std::size_t k_max_line_bytes = 1024 * 1024;

// The pieces of every complete line of `text`, appended to `reply`, each recorded as its offset
// and size in `reply`. Returns how many bytes of `text` were used: up to its last line feed.
std::size_t drain_lines(std::string_view text, ChunkReader& reader, std::string& reply,
                        std::vector<std::pair<std::size_t, std::size_t>>& pieces);

class SseBody {
public:
    // Both callbacks may be empty; they must outlive the body.
    SseBody(const PieceCallback& on_piece, const CancelTest& cancelled);

    // One part of the body. False ends the read: the cancel test answered yes (`cancelled`), or
    // the reply or an unfinished line passed its cap (`overflow`).
    bool take(std::string_view part);
    // The begun body stays silent: false ends the read when the cancel test answers yes.
    bool idle();

    std::string& reply() { return m_reply; }
    bool cancelled() const { return m_cancelled; }
    const std::optional<std::string>& overflow() const { return m_overflow; }
    // The received text not yet split into lines.
    std::string_view unfinished() const { return m_line; }

private:
    bool stop_if_cancelled();
    void drain(std::string_view text);

    const PieceCallback& m_on_piece;
    const CancelTest& m_cancel_test;
    text_utf8::Utf8Decoder m_decoder;
    ChunkReader m_reader;
    std::string m_scratch; // a part's decoded text when it had to be rewritten
    std::string m_line;
    std::string m_reply;
    std::string m_piece;
    std::vector<std::pair<std::size_t, std::size_t>> m_pieces;
    std::size_t m_handed_bytes = 0;
    bool m_cancelled = false;
    std::optional<std::string> m_overflow;
};

} // namespace morvik_lib::ai
