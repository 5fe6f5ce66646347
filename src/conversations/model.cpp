/*
 * Turns message records into JSON and back, and lists a snapshot tree in pre-order. Reading runs
 * from `read_messages` through `read_message` to `read_reaction`, each handing down a path such as
 * messages[2].reactions[0]. The first fault met ends the read, and its text goes up unchanged as
 * the error, so no partly read list gets out. Writing emits each field, also when empty, so
 * written messages can be read back.
 */
#include "conversations/model.hpp"

#include <fmt/format.h>

namespace morvik_lib::model {
namespace {

using framework::Json;

// Names the JSON type for error texts. A signed integer is split by its sign, so that a refused -1
// is reported as "negative integer" and not just as an integer.
std::string type_name(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
        return v.get<std::int64_t>() < 0 ? "negative integer" : "integer";
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
    }
}

// Gives, for example, "messages[2].text: invalid type: null, expected a string".
std::string invalid(const std::string& path, const Json& v, std::string_view expected) {
    return fmt::format("{}: invalid type: {}, expected {}", path, type_name(v), expected);
}

// An absent key is reported against the object's path, a wrong type against the path with the key
// added. A key that holds null counts as present, so it fails as a wrong type.
std::expected<std::string, std::string> need_string(const Json& object, const char* key,
                                                    const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(fmt::format("{}: missing field \"{}\"", path, key));
    if (!it->is_string()) return std::unexpected(invalid(path + "." + key, *it, "a string"));
    return it->get<std::string>();
}

// Checks emoji, reactors and count in that order, and the first problem decides the error. The
// count isn't compared with the number of reactors.
std::expected<Reaction, std::string> read_reaction(const Json& v, const std::string& path) {
    if (!v.is_object()) return std::unexpected(invalid(path, v, "an object"));
    Reaction reaction;
    auto emoji = need_string(v, "emoji", path);
    if (!emoji) return std::unexpected(emoji.error());
    reaction.emoji = std::move(*emoji);
    const auto reactors = v.find("reactors");
    if (reactors == v.end())
        return std::unexpected(fmt::format("{}: missing field \"reactors\"", path));
    if (!reactors->is_array())
        return std::unexpected(invalid(path + ".reactors", *reactors, "an array"));
    for (std::size_t i = 0; i < reactors->size(); ++i) {
        const Json& name = (*reactors)[i];
        if (!name.is_string())
            return std::unexpected(
                invalid(fmt::format("{}.reactors[{}]", path, i), name, "a string"));
        reaction.reactors.push_back(name.get<std::string>());
    }
    const auto count = v.find("count");
    if (count == v.end()) return std::unexpected(fmt::format("{}: missing field \"count\"", path));
    // Only an integer token that fits counts; 3.0, -1 and 2^64 are refused.
    const bool non_negative = count->is_number_unsigned() ||
                              (count->is_number_integer() && count->get<std::int64_t>() >= 0);
    // Both integer storages are accepted because a non-negative number may be held as signed when
    // the JSON was built in code rather than parsed.
    if (!non_negative)
        return std::unexpected(invalid(path + ".count", *count, "a non-negative integer"));
    // Lossless, since the test above has ruled out negative and floating-point values.
    reaction.count = count->get<std::uint64_t>();
    return reaction;
}

std::expected<Message, std::string> read_message(const Json& v, const std::string& path) {
    if (!v.is_object()) return std::unexpected(invalid(path, v, "an object"));
    Message message;
    // Each key is paired with the member it fills. The order fixes which error comes first: an
    // object lacking all three reports "author".
    for (auto [key, field] :
         {std::pair{"author", &message.author}, {"time", &message.time}, {"text", &message.text}}) {
        auto text = need_string(v, key, path);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    // An absent key leaves the default, but a key that is present must have the right type, so
    // null is refused here and for reactions.
    if (const auto is_self = v.find("is_self"); is_self != v.end()) {
        if (!is_self->is_boolean())
            return std::unexpected(invalid(path + ".is_self", *is_self, "a boolean"));
        message.is_self = is_self->get<bool>();
    }
    if (const auto reactions = v.find("reactions"); reactions != v.end()) {
        if (!reactions->is_array())
            return std::unexpected(invalid(path + ".reactions", *reactions, "an array"));
        for (std::size_t i = 0; i < reactions->size(); ++i) {
            auto reaction =
                read_reaction((*reactions)[i], fmt::format("{}.reactions[{}]", path, i));
            if (!reaction) return std::unexpected(reaction.error());
            message.reactions.push_back(std::move(*reaction));
        }
    }
    return message;
}

} // namespace

// Uses its own stack instead of recursion, so a deep tree doesn't use up the call stack. The
// pointers lead into the tree under `root` and hold just as long as that tree lives and its child
// vectors aren't changed.
std::vector<const Node*> flatten_in_order(const Node& root) {
    std::vector<const Node*> out;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        out.push_back(node);
        // Pushed in reverse because the stack gives back the last one first. For a root with
        // children A and B, where A holds a1, the order becomes root, A, a1, B.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
            stack.push_back(&*it);
    }
    return out;
}

Json to_json(const Reaction& reaction) {
    return Json{
        {"emoji", reaction.emoji}, {"reactors", reaction.reactors}, {"count", reaction.count}};
}

Json to_json(const Message& message) {
    // Starts as an explicit array so that a message without reactions gives [] and not null, which
    // `read_message` would refuse.
    Json reactions = Json::array();
    for (const Reaction& r : message.reactions)
        reactions.push_back(to_json(r));
    return Json{{"author", message.author},
                {"time", message.time},
                {"text", message.text},
                {"is_self", message.is_self},
                {"reactions", std::move(reactions)}};
}

Json to_json(const InsertResult& result) {
    return Json{{"inserted", result.inserted}, {"copied", result.copied}, {"note", result.note}};
}

Json to_json(const std::vector<Message>& messages) {
    // An explicit array for the same reason: an empty list must be [] for `read_messages` to take
    // it.
    Json out = Json::array();
    for (const Message& m : messages)
        out.push_back(to_json(m));
    return out;
}

std::expected<std::vector<Message>, std::string> read_messages(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid("messages", value, "an array"));
    std::vector<Message> messages;
    messages.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The index goes into the path, so an error names the exact element that failed.
        auto message = read_message(value[i], fmt::format("messages[{}]", i));
        if (!message) return std::unexpected(message.error());
        messages.push_back(std::move(*message));
    }
    return messages;
}

} // namespace morvik_lib::model
