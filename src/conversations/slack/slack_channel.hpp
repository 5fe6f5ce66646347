#pragma once
// The Slack channel: the Slack desktop app read and written through its accessibility tree.
#include <cstdint>

#include "conversations/channel_backend.hpp"

namespace morvik_lib::channels::slack {

class Slack final : public BackendChannel {
public:
    Slack();
};

// The Slack back-end as both the Slack and the Simulator channel use it: the scope goes by its
// name, and the insertion uses neither the group nor the simulator flag.
std::expected<channel::ConversationRead, std::string> read_slack(channel::Scope scope);
// The Slack app's open thread, whole.
std::expected<channel::ConversationRead, std::string>
read_slack_thread(std::uint64_t generation, const channel::CurrentGeneration& current,
                  const channel::ThreadProgress& progress);
std::expected<model::InsertResult, std::string> insert_slack(std::string_view text, bool group,
                                                             bool simulator, channel::Scope scope);

} // namespace morvik_lib::channels::slack
