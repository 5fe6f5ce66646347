#pragma once
// The Simulator channel: reads and writes the Slack app exactly as the Slack channel does, but
// is never detected as frontmost, has no focused title and keeps the popup open.
#include "conversations/channel_backend.hpp"

namespace morvik_lib::channels::sim {

class Sim final : public BackendChannel {
public:
    Sim();
};

} // namespace morvik_lib::channels::sim
