#pragma once
// Every JSON value that crosses the framework keeps its key order.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {

using Json = nlohmann::ordered_json;

// The answer of a command: a JSON value or an error text for the page.
using CommandResult = std::expected<Json, std::string>;

// Parses text, refusing duplicate keys in any object and nesting deeper than 512 levels.
// Integer and float tokens stay apart. Never throws.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Serialises without throwing: invalid UTF-8 is replaced.
std::string dump_json(const Json& value, int indent = -1);

} // namespace framework
