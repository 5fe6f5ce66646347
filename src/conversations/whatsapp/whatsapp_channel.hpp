#pragma once
// The WhatsApp channel: the WhatsApp desktop app read and written through its accessibility tree.
#include "conversations/channel_backend.hpp"

namespace morvik_lib::channels::whatsapp {

class WhatsApp final : public BackendChannel {
public:
    WhatsApp();
};

} // namespace morvik_lib::channels::whatsapp
