/*
 * Checks the message model at its JSON boundary and the walk over a node tree. Writing must give
 * compact JSON with a fixed key order, so whole strings are compared. Reading either yields the
 * full list of messages or a single error that says where the argument is wrong. The last test
 * pins the order in which a tree is flattened.
 */
#include "conversations/model.hpp"

#include <gtest/gtest.h>

namespace model = morvik_lib::model;
using framework::Json;

namespace {

TEST(ModelJson, KeysInOrderAndCompact) {
    const model::Message m{
        "Lan", "", "hi \"there\"", true, {{"\xF0\x9F\x91\x8D", {"Minh", "An"}, 2}}};
    EXPECT_EQ(model::to_json(m).dump(),
              R"({"author":"Lan","time":"","text":"hi \"there\"","is_self":true,)"
              R"("reactions":[{"emoji":")"
              "\xF0\x9F\x91\x8D"
              R"(","reactors":["Minh","An"],"count":2}]})");
    EXPECT_EQ(model::to_json(model::InsertResult{true, false, ""}).dump(),
              R"({"inserted":true,"copied":false,"note":""})");
}

TEST(ReadMessages, AcceptsTheDocumentedForms) {
    // The first message omits is_self and reactions, which then read as false and empty. The
    // second carries an unknown key, which is ignored, and a count of 3 without any reactors,
    // which is accepted.
    const auto read = model::read_messages(Json::parse(R"([
        {"author":"Lan","time":"","text":"a"},
        {"author":"Minh","time":"Today 9:00","text":"b","is_self":true,"extra":[1,2],
         "reactions":[{"emoji":"x","reactors":[],"count":3}]}
    ])"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0], (model::Message{"Lan", "", "a", false, {}}));
    EXPECT_EQ((*read)[1], (model::Message{"Minh", "Today 9:00", "b", true, {{"x", {}, 3}}}));
}

TEST(ReadMessages, RefusesTheWholeArgumentOnAnyBadField) {
    struct Case {
        const char* json;
        const char* error;
    };
    // The path in an error gains one step per level of nesting. A missing field is reported at the
    // object that lacks it, a wrong type at the field itself, and null is a wrong type, not a
    // missing field. In the messages[1] case the first message is valid, yet nothing of it is
    // returned.
    const Case cases[] = {
        {R"([{"author":"a","text":"b"}])", R"(messages[0]: missing field "time")"},
        {R"([{"author":"a","time":null,"text":"b"}])",
         "messages[0].time: invalid type: null, expected a string"},
        {R"([{"author":"a","time":"","text":"b","is_self":1}])",
         "messages[0].is_self: invalid type: integer, expected a boolean"},
        {R"([{"author":"a","time":"","text":"b","reactions":{}}])",
         "messages[0].reactions: invalid type: object, expected an array"},
        {R"([{"author":"a","time":"","text":"b"},{"author":"a","time":"","text":"b","reactions":[{"emoji":"x","reactors":[],"count":-1}]}])",
         "messages[1].reactions[0].count: invalid type: negative integer, expected a non-negative "
         "integer"},
        {R"([{"author":"a","time":"","text":"b","reactions":[{"emoji":"x","reactors":[],"count":1.5}]}])",
         "messages[0].reactions[0].count: invalid type: floating point, expected a non-negative "
         "integer"},
        {R"([{"author":"a","time":"","text":"b","reactions":[{"emoji":"x","count":1}]}])",
         R"(messages[0].reactions[0]: missing field "reactors")"},
        {R"([{"author":"a","time":"","text":"b","reactions":[{"emoji":"x","reactors":[7],"count":1}]}])",
         "messages[0].reactions[0].reactors[0]: invalid type: integer, expected a string"},
        {R"({"author":"a"})", "messages: invalid type: object, expected an array"},
        {R"(["x"])", "messages[0]: invalid type: string, expected an object"},
    };
    for (const Case& c : cases) {
        const auto read = model::read_messages(Json::parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(FlattenInOrder, PreOrderNodeThenEachChildSubtree) {
    const auto node = [](std::string role, std::vector<model::Node> children = {}) {
        model::Node n;
        n.role = std::move(role);
        n.children = std::move(children);
        return n;
    };
    // The tree is a with children b and e, and b with children c and d. A level-by-level walk
    // would give "abecd", so this shape tells the two orders apart.
    const model::Node root = node("a", {node("b", {node("c"), node("d")}), node("e")});
    std::string order;
    // The list holds pointers to nodes, so the tree is kept in a named variable while they are
    // read.
    for (const model::Node* n : model::flatten_in_order(root))
        order += n->role;
    EXPECT_EQ(order, "abcde");
}

} // namespace
