#pragma once
// The messages of a read as rows a test compares whole, for the readers' tests of every app.
#include <ostream>
#include <string>
#include <vector>

#include "conversations/channel_records.hpp"

namespace read_rows {

struct Row {
    std::string author, time, text;
    bool is_self = false;
    bool operator==(const Row&) const = default;
};

inline std::vector<Row> rows(const morvik_lib::channel::ConversationRead& read) {
    std::vector<Row> out;
    for (const auto& m : read.messages)
        out.push_back({m.author, m.time, m.text, m.is_self});
    return out;
}

inline void PrintTo(const Row& row, std::ostream* out) {
    *out << "{" << row.author << " | " << row.time << " | " << row.text
         << (row.is_self ? " | self" : "") << "}";
}

} // namespace read_rows
