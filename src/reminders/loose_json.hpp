#pragma once
// A tolerant reader of the JSON a model writes, as a JSON5-style reader reads it: comments
// ("//" and "/* */"), trailing commas, single-quoted strings, unquoted keys, "+", hexadecimal,
// Infinity and NaN numbers. Standard JSON reads as a standard reader reads it. A key given twice
// in one object refuses the value; a lone surrogate escape reads as U+FFFD.
#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace morvik_lib::loose_json {

enum class Fault {
    syntax,       // not JSON even so
    duplicate,    // a key given twice in one object
    end_of_input, // the text ended inside the value
};

struct Failure {
    std::size_t offset = 0; // byte offset into the text
    Fault fault = Fault::syntax;
};

struct Value {
    framework::Json json;
    std::size_t end = 0; // the byte after the value
};

// One value beginning at byte `at` (white space and comments before it skipped); what follows
// it is not read.
std::expected<Value, Failure> read(std::string_view text, std::size_t at = 0);

// The elements of the array beginning at byte `at` ("["): each element's value and offset. Text
// cut inside the array (the model's token limit) gives the elements whole before the cut, with
// `cut` set; any other fault, also inside an element, refuses the array.
struct Elements {
    std::vector<framework::Json> values;
    std::vector<std::size_t> offsets;
    std::size_t end = 0;
    bool cut = false;
    std::size_t cut_at = 0; // where the text ended, for a cut array
};
std::expected<Elements, Failure> read_elements(std::string_view text, std::size_t at);

} // namespace morvik_lib::loose_json
