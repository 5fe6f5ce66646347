#pragma once
// Plain records of chat messages, insertions and accessibility snapshots.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace morvik_lib::model {

struct Reaction {
    std::string emoji;
    std::vector<std::string> reactors;
    std::uint64_t count = 0;
    bool operator==(const Reaction&) const = default;
};

struct Message {
    std::string author;
    std::string time; // the display time as the chat app shows it, possibly empty
    std::string text;
    bool is_self = false;
    std::vector<Reaction> reactions;
    bool operator==(const Message&) const = default;
};

struct InsertResult {
    bool inserted = false;
    bool copied = false;
    std::string note;
    bool operator==(const InsertResult&) const = default;
};

// One text line of a flattened accessibility subtree.
struct Line {
    std::string role;
    std::string attribute; // "AXValue", "AXTitle" or "AXDescription"
    std::string text;      // trimmed, never empty
    unsigned depth = 0;
};

// One element of an accessibility snapshot; the tree owns its children.
struct Node {
    std::string role;
    std::string subrole;
    std::string description;
    std::string value;
    std::string title;
    std::vector<Node> children;
    double x = 0.0;
    double width = 0.0;
};

// The nodes of a tree in pre-order: the node, then each child's whole subtree in order.
std::vector<const Node*> flatten_in_order(const Node& root);

framework::Json to_json(const Reaction& reaction);
framework::Json to_json(const Message& message);
framework::Json to_json(const InsertResult& result);
framework::Json to_json(const std::vector<Message>& messages);

// Reads an array of messages. Required: author, time, text (strings); optional: is_self
// (bool, default false), reactions (array, default empty; each with emoji, reactors and a
// non-negative integer count, all required). Other keys are ignored; a wrong type anywhere
// refuses the whole array.
std::expected<std::vector<Message>, std::string> read_messages(const framework::Json& value);

} // namespace morvik_lib::model
