#include "llm/sse_body.hpp"

#include <cstdint>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvik_lib::ai {
namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

constexpr std::size_t k_quote_chars = 200;

std::string server_error_text(std::string_view message) {
    return fmt::format("server error: {}", message);
}

std::string too_long_text() {
    return fmt::format("stream error: reply longer than {} bytes", k_max_reply_bytes);
}

// A reasoning model can spend its whole token budget thinking and answer nothing.
std::string no_text_failure(const std::optional<std::string>& finish_reason) {
    if (!finish_reason) return "stream error: the server sent no text";
    if (*finish_reason == "length") {
        return R"(stream error: the token limit was reached before any answer (finish reason "length"))";
    }
    return fmt::format(R"(stream error: the server sent no text (finish reason "{}"))",
                       text_utf8::prefix_chars(*finish_reason, 40));
}

// The first CR or LF from `p` on; `end` when there is none.
const char* scan_line_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    while (p != end && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

#if defined(__x86_64__)
// Of the 32 bytes at `at`, those that are a CR or a LF, one bit each.
__attribute__((target("avx2"))) std::uint64_t line_end_bits(const char* at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

// `scan_line_end` 64 bytes a round, on a processor with 32-byte vectors.
__attribute__((target("avx2"))) const char* scan_line_end_wide(const char* p, const char* end) {
    for (; end - p >= 64; p += 64) {
        if (const std::uint64_t bits = line_end_bits(p) | line_end_bits(p + 32) << 32; bits != 0) {
            return p + __builtin_ctzll(bits);
        }
    }
    return scan_line_end(p, end);
}
#endif

// `scan_line_end` with the widest vectors the processor has.
const char* next_line_end(const char* p, const char* end) {
    // Every event is followed by a blank line: its end is found without a scan.
    if (p != end && (*p == '\n' || *p == '\r')) return p;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return scan_line_end_wide(p, end);
#endif
    return scan_line_end(p, end);
}

// Past the line end at `at`: a CR LF pair is one.
const char* past_line_end(const char* at, const char* end) {
    return *at == '\r' && at + 1 != end && at[1] == '\n' ? at + 2 : at + 1;
}

bool no_text(std::string_view reply) { return text_utf8::trim(reply).empty(); }

// The finish reason of a completion sent whole: a string "choices"[0]."finish_reason".
std::optional<std::string> completion_finish_reason(const framework::Json& value) {
    const auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object()) {
        return std::nullopt;
    }
    const auto reason = choices->front().find("finish_reason");
    if (reason == choices->front().end() || !reason->is_string()) return std::nullopt;
    return reason->get<std::string>();
}

} // namespace

void join_halves(std::string_view content, const ChunkReader& reader, std::string& reply,
                 char16_t& held_high) {
    constexpr std::size_t k_replacement_bytes = 3;
    if (const char16_t high = std::exchange(held_high, 0); high != 0) {
        if (const char16_t low = reader.leading_low(); low != 0) {
            text_utf8::append_utf8(reply, 0x10000 + ((char32_t{high} - 0xD800) << 10) +
                                              (char32_t{low} - 0xDC00));
            content.remove_prefix(k_replacement_bytes);
        } else {
            text_utf8::append_utf8(reply, 0xFFFD);
        }
    }
    if (const char16_t high = reader.trailing_high();
        high != 0 && content.size() >= k_replacement_bytes) {
        content.remove_suffix(k_replacement_bytes);
        held_high = high;
    }
    reply += content;
}

std::size_t drain_lines(std::string_view text, ChunkReader& reader, std::string& reply,
                        std::vector<std::pair<std::size_t, std::size_t>>& pieces,
                        StreamMarks& marks) {
    const char* const end = text.data() + text.size();
    const char* start = text.data();
    for (const char* stop = next_line_end(start, end); stop != end;
         stop = next_line_end(start, end)) {
        const std::string_view line =
            text_utf8::trim(std::string_view(start, static_cast<std::size_t>(stop - start)));
        start = past_line_end(stop, end);
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        marks.data_line = true;
        const std::string_view payload = text_utf8::trim(line.substr(5));
        if (payload.empty()) continue;
        if (payload == "[DONE]") {
            marks.done = true;
            continue;
        }
        const std::string_view content = reader.first_content(payload);
        if (reader.refused()) {
            // Only a payload that is no chunk is worth a second look.
            if (auto message = read_server_error(payload)) {
                marks.server_error = std::move(message);
                break;
            }
            continue;
        }
        marks.chunk = true;
        if (reader.finished()) {
            marks.finished = true;
            if (const auto reason = reader.finish_reason())
                marks.finish_reason = std::string(*reason);
        }
        if (content.empty()) continue;
        const std::size_t at = reply.size();
        join_halves(content, reader, reply, marks.held_high);
        if (reply.size() > at) pieces.emplace_back(at, reply.size() - at);
    }
    return static_cast<std::size_t>(start - text.data());
}

SseBody::SseBody(const PieceCallback& on_piece, const CancelTest& cancelled, Handing handing)
    : m_on_piece(on_piece), m_cancel_test(cancelled), m_handing(handing) {}

// The part's text is read where it lies; only a line begun in an earlier part, and the
// unfinished end, are copied into the line buffer.
void SseBody::drain(std::string_view text) {
    if (text.empty()) return;
    // A CR that ended the last part ended its line, and a LF right after it belongs to that end.
    const bool after_cr = std::exchange(m_after_cr, text.back() == '\r');
    if (after_cr && text.front() == '\n') text.remove_prefix(1);
    if (!m_line.empty()) {
        const char* const end = text.data() + text.size();
        const char* const stop = next_line_end(text.data(), end);
        if (stop == end) {
            m_line += text;
            return;
        }
        const std::size_t used = static_cast<std::size_t>(past_line_end(stop, end) - text.data());
        m_line += text.substr(0, used);
        drain_lines(m_line, m_reader, m_reply, m_pieces, m_marks);
        m_line.clear();
        text.remove_prefix(used);
        if (m_marks.server_error) return;
    }
    const std::size_t used = drain_lines(text, m_reader, m_reply, m_pieces, m_marks);
    m_line.assign(text.substr(used));
}

bool SseBody::stop_if_cancelled() {
    const bool yes = m_cancel_test && m_cancel_test();
    if (yes) m_cancelled = true;
    return yes;
}

bool SseBody::keep_going() { return !stop_if_cancelled(); }

// A reply past the cap ends the run; what was handed on stays handed on.
bool SseBody::hand_each() {
    for (const auto& [offset, size] : m_pieces) {
        if (stop_if_cancelled()) return false;
        m_handed_bytes += size;
        if (m_handed_bytes > k_max_reply_bytes) {
            m_failure = too_long_text();
            return false;
        }
        if (m_on_piece) {
            m_piece.assign(m_reply, offset, size);
            m_on_piece(m_piece);
        }
    }
    return true;
}

// The part's pieces lie one after the other at the end of the reply: they are handed on as
// one, up to the cap.
bool SseBody::hand_joined() {
    if (m_pieces.empty()) return true;
    if (stop_if_cancelled()) return false;
    std::size_t fitting = 0;
    std::size_t bytes = 0;
    for (const auto& piece : m_pieces) {
        if (m_handed_bytes + bytes + piece.second > k_max_reply_bytes) break;
        bytes += piece.second;
        ++fitting;
    }
    m_handed_bytes += bytes;
    if (bytes > 0 && m_on_piece) {
        m_piece.assign(m_reply, m_pieces.front().first, bytes);
        m_on_piece(m_piece);
    }
    if (fitting < m_pieces.size()) {
        m_failure = too_long_text();
        return false;
    }
    return true;
}

bool SseBody::take(std::string_view part) {
    if (stop_if_cancelled()) return false;
    m_pieces.clear();
    std::string_view text = m_decoder.feed_view(part, m_scratch);
    // One byte-order mark may open the body; the decoder holds a split one back until it is whole.
    if (!m_started && !text.empty()) {
        m_started = true;
        if (text.starts_with(k_byte_order_mark)) text.remove_prefix(k_byte_order_mark.size());
    }
    // Kept only until the first event line: a body without one is read whole at its end.
    if (!m_marks.data_line && m_whole.size() <= k_max_line_bytes) {
        m_whole.append(text.substr(0, k_max_line_bytes + 1 - m_whole.size()));
    }
    drain(text);
    if (m_marks.data_line && !m_whole.empty()) std::string().swap(m_whole);
    if (!(m_handing == Handing::per_read ? hand_joined() : hand_each())) return false;
    if (m_marks.server_error) {
        m_failure = server_error_text(*m_marks.server_error);
        return false;
    }
    if (m_line.size() > k_max_line_bytes) {
        m_failure = fmt::format("stream error: event line longer than {} bytes", k_max_line_bytes);
        return false;
    }
    return true;
}

void SseBody::end() {
    if (m_failure || m_cancelled) return;
    // A high half that no low one followed costs its character.
    if (std::exchange(m_marks.held_high, 0) != 0) {
        m_piece = "\xEF\xBF\xBD";
        m_reply += m_piece;
        if (m_on_piece) m_on_piece(m_piece);
    }
    if (!m_marks.data_line) return end_without_events();
    // A stream that stops after its chunks without saying it is done was cut short.
    if (m_marks.chunk && !m_marks.done && !m_marks.finished) {
        m_failure = "stream error: the server ended the reply early";
        return;
    }
    if (no_text(m_reply)) m_failure = no_text_failure(m_marks.finish_reason);
}

// A server that ignores streaming answers one completion; one that refuses answers an error.
void SseBody::end_without_events() {
    const std::string_view text = text_utf8::trim(m_whole);
    const auto no_reply = [&] {
        m_failure = text.empty() ? std::string("the server sent no reply (an empty body)")
                                 : fmt::format("the server sent no reply: {}",
                                               text_utf8::prefix_chars(text, k_quote_chars));
    };
    if (m_whole.size() > k_max_line_bytes) return no_reply();
    const auto value = parse_model_json(text);
    if (!value) return no_reply();
    if (auto content = completion_content(*value)) {
        if (content->size() > k_max_reply_bytes) {
            m_failure = too_long_text();
            return;
        }
        if (stop_if_cancelled()) return;
        if (no_text(*content)) {
            m_failure = no_text_failure(completion_finish_reason(*value));
            return;
        }
        m_reply = std::move(*content);
        if (m_on_piece) m_on_piece(m_reply);
        return;
    }
    if (auto message = server_error(*value)) {
        m_failure = server_error_text(*message);
        return;
    }
    no_reply();
}

} // namespace morvik_lib::ai
