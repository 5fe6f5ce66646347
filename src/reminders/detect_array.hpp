#pragma once
// The reader of the task array in a detection answer, tolerant as a JSON5-style reader is
// (`loose_json`): each element an object whose "task", "deadline" and "from" (in any letter
// case) are strings or null when present, or an array of at most three strings in that order.
// A strict answer reads as a strict reader reads it. Text cut at the model's token limit keeps
// the elements whole before the cut. A key twice in one object refuses the array, as any other
// fault; the refusal tells where and of which kind, for the log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::detect_array {

struct RawItem {
    std::string task;
    std::string deadline;
    std::string from;
};

// Why the array did not read, and where (byte offset from the array's "[").
struct ReadFailure {
    std::size_t offset = 0;
    std::string kind; // "syntax", "data" or "end of input"
};

struct Reading {
    std::size_t at = 0; // where the array begins in the answer
    std::vector<RawItem> items;
    // The array did not read (no items then), or it was cut after `items` ("end of input").
    std::optional<ReadFailure> failure;
};

// The task array of `answer`: the first "[" that opens an array of elements (a "[" before
// anything else, as a footnote's "[1]", opens none) and reads; where none reads, the first
// refusal. Nothing when no "[" opens an array.
std::optional<Reading> read(std::string_view answer);

} // namespace morvik_lib::detect_array
