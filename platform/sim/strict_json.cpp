// JSON reading for scenes: one SAX pass refuses oversized input, deep nesting and duplicate
// keys (naming where), then the document is parsed for real.
#include <unordered_set>

#include "model.hpp"

namespace platform::sim {
namespace {

// Handler that nlohmann's sax_parse calls once per token. It keeps no values, just one Frame per
// open container. Returning false stops the parse, and error() then holds the reason.
class Checker {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Checker(std::string_view what) : m_what(what) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(number_integer_t) { return value(); }
    bool number_unsigned(number_unsigned_t) { return value(); }
    bool number_float(number_float_t, const string_t&) { return value(); }
    bool string(string_t&) { return value(); }
    bool binary(binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& key) {
        // A key arrives only inside an open object, so the stack is not empty here.
        Frame& top = m_stack.back();
        if (!top.keys.insert(key).second) {
            // For {"apps":[{"pid":1,"pid":2}]} read as "scene", path() gives "scene.apps[0]" and
            // the message names "scene.apps[0].pid".
            m_error = path() + "." + key + ": duplicate key";
            return false;
        }
        top.key = key;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        m_error = std::string(m_what) + ": not valid JSON: " + e.what();
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    struct Frame {
        bool array = false;
        std::size_t count = 0;
        std::string key;
        std::unordered_set<std::string> keys;
    };

    bool value() {
        // Array items are counted when they start, so count - 1 is the index of the current one.
        // Object members need no count because their key names them.
        if (!m_stack.empty() && m_stack.back().array) ++m_stack.back().count;
        return true;
    }
    bool open(bool array) {
        // The new container is itself an item of its parent, so it is counted before its own frame
        // goes on the stack.
        value();
        if (m_stack.size() >= k_max_depth) {
            m_error = std::string(m_what) + ": nested deeper than " + std::to_string(k_max_depth) +
                      " levels";
            return false;
        }
        m_stack.push_back(Frame{array, 0, {}, {}});
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }
    std::string path() const {
        std::string out(m_what);
        // The innermost frame is left out, since key() appends the offending key itself. Every
        // array frame visited here has a child open, so its count is at least 1 and count - 1
        // cannot wrap.
        for (std::size_t i = 0; i + 1 < m_stack.size(); ++i) {
            const Frame& f = m_stack[i];
            // Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict) in
            // "text" + std::string.
            if (f.array) {
                out += '[';
                out += std::to_string(f.count - 1);
                out += ']';
            } else {
                out += '.';
                out += f.key;
            }
        }
        return out;
    }

    std::string_view m_what;
    std::vector<Frame> m_stack;
    std::string m_error;
};

} // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, std::string_view what) {
    // Checked before the text is scanned; a text of exactly k_max_scene_bytes still passes.
    if (text.size() > k_max_scene_bytes)
        return std::unexpected(std::string(what) + ": larger than " +
                               std::to_string(k_max_scene_bytes) + " bytes");
    // The reader takes a NUL byte for the end of input; only white space may follow a value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(std::string(what) + ": not valid JSON: NUL byte at offset " +
                               std::to_string(nul));
    Checker checker(what);
    try {
        // This pass builds no tree. Json::parse would keep just one of two equal keys without
        // complaint, so duplicates have to be caught here.
        if (!Json::sax_parse(text, &checker)) return std::unexpected(checker.error());
        return Json::parse(text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(what) + ": not valid JSON: " + e.what());
    }
}

} // namespace platform::sim
