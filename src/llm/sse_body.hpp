#pragma once
// The success body of a streamed completion, part by part: UTF-8 decoding, the event lines, the
// pieces they carry, the cancel test between them and the caps on a line and on the reply
// (both in ai.hpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_utf8.hpp"
#include "llm/ai.hpp"
#include "llm/chunk_reader.hpp"

namespace morvik_lib::ai {

// What the event lines read so far said about the stream as a whole.
struct StreamMarks {
    bool data_line = false;                   // a "data:" line
    bool chunk = false;                       // a payload that read as a chunk
    bool done = false;                        // the payload "[DONE]"
    bool finished = false;                    // a chunk whose choice carried a finish reason
    std::optional<std::string> finish_reason; // the last one that was a string
    std::optional<std::string> server_error;  // an error payload: the server's message
    char16_t held_high = 0; // the high half of a pair that ended the last piece, not yet handed on
};

// The pieces of every complete line of `text`, appended to `reply`, each recorded as its offset
// and size in `reply`. A line ends in CR LF, LF or CR; a CR that ends `text` ends its line, and a
// LF that opens the next text belongs to it (the caller skips it). Returns how many bytes of
// `text` were used: up to its last line end, or up to the line of a server error, which ends the
// read.
std::size_t drain_lines(std::string_view text, ChunkReader& reader, std::string& reply,
                        std::vector<std::pair<std::size_t, std::size_t>>& pieces,
                        StreamMarks& marks);

// `content` appended to `reply`, joining a high half of a surrogate pair that ended the last
// piece (`held_high`) with a low half that begins this one, and holding back one that ends it.
void join_halves(std::string_view content, const ChunkReader& reader, std::string& reply,
                 char16_t& held_high);

// `drain_lines` over one buffer, for the tests and benchmarks of the line rules: every complete
// line is taken out of `line_buffer` and its new text pieces returned in order, each also
// appended to `reply`. An unfinished last line stays in the buffer, and so does what follows a
// server error line. A half of a pair that ends the buffer's last piece is U+FFFD.
inline std::vector<std::string> drain_sse(std::string& line_buffer, std::string& reply) {
    ChunkReader reader;
    StreamMarks marks;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    line_buffer.erase(0, drain_lines(line_buffer, reader, reply, spans, marks));
    if (marks.held_high != 0) {
        spans.emplace_back(reply.size(), 3);
        reply += "\xEF\xBF\xBD";
    }
    std::vector<std::string> pieces;
    pieces.reserve(spans.size());
    for (const auto& [offset, size] : spans)
        pieces.emplace_back(reply, offset, size);
    return pieces;
}

class SseBody {
public:
    // Both callbacks may be empty; they must outlive the body.
    SseBody(const PieceCallback& on_piece, const CancelTest& cancelled,
            Handing handing = Handing::each_piece);

    // One part of the body; a byte-order mark that opens the body is skipped. False ends the
    // read: the cancel test answered yes (`cancelled`), the reply or an unfinished line passed
    // its cap, or the server sent an error (`failure`).
    bool take(std::string_view part);
    // Asked between parts, in every phase of the exchange: false ends the read when the cancel
    // test answers yes.
    bool keep_going();
    // The body ended. A body with no event line is read as one JSON completion or error; a
    // stream that ended with neither a finish reason nor "[DONE]" was cut short; a reply with no
    // text is no answer. Sets `failure` when the reply is no success.
    void end();

    std::string& reply() { return m_reply; }
    bool cancelled() const { return m_cancelled; }
    const std::optional<std::string>& failure() const { return m_failure; }
    const StreamMarks& marks() const { return m_marks; }
    // The received text not yet split into lines.
    std::string_view unfinished() const { return m_line; }

private:
    bool stop_if_cancelled();
    bool hand_each();
    bool hand_joined();
    void drain(std::string_view text);
    void end_without_events();

    const PieceCallback& m_on_piece;
    const CancelTest& m_cancel_test;
    Handing m_handing;
    text_utf8::Utf8Decoder m_decoder;
    ChunkReader m_reader;
    std::string m_scratch; // a part's decoded text when it had to be rewritten
    std::string m_line;
    std::string m_whole; // the text of a body that held no event line yet, capped
    StreamMarks m_marks;
    std::string m_reply;
    std::string m_piece;
    std::vector<std::pair<std::size_t, std::size_t>> m_pieces;
    std::size_t m_handed_bytes = 0;
    bool m_started = false;  // a decoded byte has arrived
    bool m_after_cr = false; // the last part's text ended in CR
    bool m_cancelled = false;
    std::optional<std::string> m_failure;
};

} // namespace morvik_lib::ai
