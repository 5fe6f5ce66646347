// Manifest checks and the decompression of embedded files.
#include <brotli/decode.h>

#include <cctype>
#include <set>

#include "core.hpp"

namespace framework {

// Decompresses in one pass and accepts only a stream that yields exactly asset.size bytes and uses
// up all of its input. Output is bounded: the buffer never grows beyond the declared size plus one
// byte.
std::expected<std::string, std::string> decompress_asset(const Asset& asset) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(std::string("brotli: out of memory"));
    std::string out(asset.size, '\0');
    std::size_t avail_in = asset.brotli.size();
    const std::uint8_t* next_in = asset.brotli.data();
    std::size_t written = 0;
    std::string error;
    for (;;) {
        // One spare byte so a stream longer than declared shows up as extra output.
        if (out.size() < written + 1) out.resize(written + 1);
        std::size_t avail_out = out.size() - written;
        // Worked out again each round, because the resize above may have moved the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
        auto result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        // avail_out counts the free bytes at the end of the buffer, so this is the total so far,
        // not the output of one round.
        written = out.size() - avail_out;
        // Tested before the result code, so an overlong stream is reported as such even if it
        // ended cleanly. With 10 bytes declared, the buffer grows to 11 and an eleventh byte makes
        // written 11.
        if (written > asset.size) {
            error = "asset is larger than its declared " + std::to_string(asset.size) + " bytes";
            break;
        }
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (avail_in != 0) error = "trailing bytes after the compressed stream";
            break;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            error = std::string("corrupt compressed stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
            break;
        }
        // NEEDS_MORE_INPUT with nothing left means the stream was cut short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            error = "truncated compressed stream";
            break;
        }
    }
    // The loop leaves by break, not return, so that each outcome passes through here and the
    // decoder is released once.
    BrotliDecoderDestroyInstance(state);
    if (error.empty() && written != asset.size)
        error = "asset holds " + std::to_string(written) + " bytes, declared " +
                std::to_string(asset.size);
    if (!error.empty()) return std::unexpected("brotli: " + error);
    // Drops the spare byte if one was added.
    out.resize(written);
    return out;
}

namespace detail {

std::expected<void, std::string> validate_icon(const Icon& icon, const std::string& what) {
    // Widening the first factor makes the whole product std::size_t instead of a narrower type. A
    // 16x16 icon needs 16 * 16 * 4 = 1024 bytes.
    const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
    // Zero sizes need their own test: they expect 0 bytes, which an empty pixel buffer would
    // satisfy.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected)
        return std::unexpected(what + " is " + std::to_string(icon.width) + "x" +
                               std::to_string(icon.height) + " but holds " +
                               std::to_string(icon.rgba.size()) + " bytes of RGBA (expected " +
                               std::to_string(expected) + ")");
    return {};
}

namespace {

bool is_known_permission(const std::string& name) {
    static const std::set<std::string> k_known{
        perm::k_core_default,         perm::k_window_hide,    perm::k_window_start_dragging,
        perm::k_notification_default, perm::k_opener_default, perm::k_shortcut_manage};
    return k_known.contains(name);
}

// Labels travel in URLs and frames, so they stay plain.
bool is_plain_label(const std::string& label) {
    // The unsigned type matters, as std::isalnum is undefined for negative values. An empty label
    // passes this loop, so validate_manifest tests for it first.
    for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

} // namespace

// Stops at the first problem. Windows come first because the permission check needs the full set
// of labels.
std::expected<void, std::string> validate_manifest(const Manifest& m) {
    std::set<std::string> labels;
    for (const auto& w : m.windows) {
        if (w.label.empty()) return std::unexpected(std::string("a window has an empty label"));
        if (!is_plain_label(w.label))
            return std::unexpected("window label \"" + w.label +
                                   "\" may hold only letters, digits, '-' and '_'");
        if (!labels.insert(w.label).second)
            return std::unexpected("duplicate window label \"" + w.label + "\"");
        // In the negated form the test also refuses a NaN where the size is floating point; "<= 0"
        // would let it through.
        if (!(w.width > 0) || !(w.height > 0))
            return std::unexpected("window \"" + w.label + "\" needs a positive width and height");
    }
    for (const auto& [label, perms] : m.permissions) {
        if (!labels.contains(label))
            return std::unexpected("permissions given to unknown window \"" + label + "\"");
        for (const auto& p : perms)
            if (!is_known_permission(p))
                return std::unexpected("unknown permission \"" + p + "\" for window \"" + label +
                                       "\"");
    }
    if (m.window_icon) {
        if (auto ok = validate_icon(*m.window_icon, "window icon"); !ok) return ok;
    }
    return {};
}

} // namespace detail
} // namespace framework
