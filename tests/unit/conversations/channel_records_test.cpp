/*
 * Checks the conversation records on their own: scope names parsed from text, errors turned into
 * display text, and records turned into JSON. Each test builds its values in place, so no desktop
 * or scene takes part. Most JSON is compared as dumped text, which fixes the key order, the key
 * spelling and the explicit nulls along with the values.
 */
#include "conversations/channel_records.hpp"

#include <gtest/gtest.h>

namespace ch = morvik_lib::channel;

namespace {

TEST(Scope, ParsesExactNamesOnly) {
    const char* names[] = {"auto",     "channel", "thread",
                           "selected", "entire",  "focused_conversation"};
    for (const char* name : names) {
        const auto scope = ch::Scope::parse(name);
        ASSERT_TRUE(scope) << name;
        EXPECT_EQ(scope->name(), name);
    }
    for (const char* bad : {"Thread", "", " auto", "focused"}) {
        const auto scope = ch::Scope::parse(bad);
        ASSERT_FALSE(scope) << bad;
        // The refused name is repeated untouched: " auto" keeps its leading blank, and the empty
        // name leaves nothing after the colon and space.
        EXPECT_EQ(scope.error().display(), std::string("Unsupported scope: ") + bad);
    }
}

TEST(ChannelError, DisplayTexts) {
    EXPECT_EQ(ch::ChannelError::unknown_channel("Slack").display(), "Unknown channel: Slack");
    EXPECT_EQ(ch::ChannelError::other("Slack is not running.").display(), "Slack is not running.");
}

TEST(RecordsJson, ExactFormsAndKeyOrder) {
    EXPECT_EQ(
        ch::to_json(ch::ConversationStatus{}).dump(),
        R"({"trusted":true,"running":true,"pid":null,"surface":"unknown","note":"","settingsUrl":""})");
    // A surface that carries data becomes an object with a single key, unlike the bare string
    // "unknown" in the status above.
    EXPECT_EQ(ch::to_json(ch::Surface::unsupported("search view")).dump(),
              R"({"unsupported":"search view"})");
    EXPECT_EQ(ch::to_json(ch::Surface::of_conversation(ch::ConversationKind::Group)).dump(),
              R"({"conversation":{"kind":"group"}})");

    ch::ConversationRead read;
    read.trusted = false;
    read.scope = ch::Scope::Thread;
    read.messages = {{"Lan", "", "hi", false, {}}};
    read.coverage = {true, 1, std::nullopt};
    EXPECT_EQ(
        ch::to_json(read).dump(),
        R"({"trusted":false,"pid":0,"conversation":null,"kind":null,"scope":"thread",)"
        R"("messages":[{"author":"Lan","time":"","text":"hi","is_self":false,"reactions":[]}],)"
        R"("note":"","coverage":{"found":true,"read":1,"total":null},"currentUser":null})");

    // Filling the optional fields of the same record shows the other half of each mapping: what
    // dumped as null now carries a value.
    read.conversation = "general";
    read.kind = ch::ConversationKind::Dm;
    read.coverage.total = 7;
    read.current_user = "Lan";
    const auto json = ch::to_json(read);
    EXPECT_EQ(json["conversation"], "general");
    EXPECT_EQ(json["kind"], "dm");
    EXPECT_EQ(json["coverage"].dump(), R"({"found":true,"read":1,"total":7})");

    // The initialiser is positional, so it depends on the field order of the struct. Neighbouring
    // flags hold opposite values, so swapping two of them would show in the dump.
    ch::ChannelSpecDto dto{"zalo", "Zalo", {"auto", "selected", "entire"},
                           false,  true,   false,
                           true,   false,  "entire",
                           true,   false,  {ch::Platform::Macos, ch::Platform::Windows}};
    EXPECT_EQ(
        ch::to_json(dto).dump(),
        R"({"id":"zalo","displayName":"Zalo","scopes":["auto","selected","entire"],"hasThreads":false,)"
        R"("hasDmGroup":true,"streamsFull":false,"needsStatus":true,"readsReactions":false,)"
        R"("defaultScope":"entire","keepsPopupOpen":true,"needsAxPermission":false,"platforms":["macos","windows"]})");
}

} // namespace
