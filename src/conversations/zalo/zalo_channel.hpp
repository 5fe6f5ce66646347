#pragma once
// The Zalo channel: the Zalo desktop app read and written through its accessibility tree.
#include "conversations/channel_backend.hpp"

namespace morvik_lib::channels::zalo {

class Zalo final : public BackendChannel {
public:
    Zalo();
};

} // namespace morvik_lib::channels::zalo
