#pragma once
// The strict reader of the array in a detection reply: each element an object whose "task",
// "deadline" and "from" are strings when present, or an array of at most three strings in that
// order. A key twice in one object refuses the array, as any other fault; the refusal tells
// where and of which kind, for the log.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::detect_array {

struct RawItem {
    std::string task;
    std::string deadline;
    std::string from;
};

// Why the array did not read, and where (byte offset into the array text).
struct ReadFailure {
    std::size_t offset = 0;
    std::string kind; // "syntax", "data" or "end of input"
};

// `text` runs from the array's "[" to its "]".
std::expected<std::vector<RawItem>, ReadFailure> read(std::string_view text);

} // namespace morvik_lib::detect_array
