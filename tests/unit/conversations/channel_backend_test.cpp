// A back-end that leaves its optional functions out answers the contract's defaults.
#include "conversations/channel_backend.hpp"

#include <gtest/gtest.h>

#include "conversations/chat_apps.hpp"

namespace {

using namespace morvik_lib;

TEST(BackendChannel, LeftOutFunctionsAnswerTheDefaults) {
    // Designated initialisers name just the spec and the two functions, so the back-end's other
    // members keep whatever they default to.
    static const channels::Backend backend{
        .spec = &chat_apps::find("slack")->channel->spec(),
        .read = [](channel::Scope) -> std::expected<channel::ConversationRead, std::string> {
            return std::unexpected("unread");
        },
        .insert = [](std::string_view, bool, bool,
                     channel::Scope) -> std::expected<model::InsertResult, std::string> {
            return std::unexpected("not inserted");
        },
    };
    const channels::BackendChannel bare(backend);
    EXPECT_EQ(bare.self_name(), std::nullopt);
    EXPECT_EQ(bare.focused_title(), std::nullopt);
    EXPECT_EQ(bare.status(), channel::ConversationStatus{});
    // There is no result to compare: the step passes when the call returns although the back-end
    // was given no such function.
    bare.clear_enhanced_ui();
    // Comparing addresses shows that the channel hands on the back-end's own spec, not a copy.
    EXPECT_EQ(&bare.spec(), backend.spec);
}

} // namespace
