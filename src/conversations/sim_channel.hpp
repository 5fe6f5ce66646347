#pragma once
// The Simulator channel: reads and writes the Slack app exactly as the Slack channel does, but
// has no focused title and keeps the popup open (and its row in the chat-app table names no
// process, so it is never in front).
#include "conversations/channel_backend.hpp"

namespace morvik_lib::channels::sim {

class Sim final : public BackendChannel {
public:
    Sim();
};

} // namespace morvik_lib::channels::sim
