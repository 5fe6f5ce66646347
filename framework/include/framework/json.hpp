#pragma once
// Every JSON value that crosses the framework keeps its key order.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"

namespace framework {

using Json = nlohmann::ordered_json;

// The answer of a command: a JSON value or an error, its kind and text for the page.
using CommandResult = std::expected<Json, Error>;

// Parses text, refusing duplicate keys in any object, nesting deeper than 512 levels and
// anything but white space after the value. Integer and float tokens stay apart. Never throws.
// Error texts quote at most a short prefix of a key or token.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Serialises without throwing: invalid UTF-8 is replaced.
std::string dump_json(const Json& value, int indent = -1);

// A place in a text: 1-based line, and 1-based byte column within that line.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const TextPosition&) const = default;
};

// Where the value at `pointer` (RFC 6901, "" for the whole text) begins in `text`, a text
// that parse_json_strict accepts; nothing when no value stands there.
std::optional<TextPosition> json_value_position(std::string_view text, std::string_view pointer);

// " at line L, column C", for appending to an error text.
std::string position_text(const TextPosition& at);

// The longest prefix of `text` of at most `max_bytes` that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The first `max_bytes` of `text` cut on a character boundary, with "…" when cut.
std::string short_quote(std::string_view text, std::size_t max_bytes);

// How much of a key or value an error text quotes.
inline constexpr std::size_t k_max_quoted_bytes = 64;

} // namespace framework
