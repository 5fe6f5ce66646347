#pragma once
// What happens when the application is asked to exit: the chat apps' enhanced accessibility
// mode, switched on by every read, goes off again.
#include "framework/app.hpp"

namespace morvik_lib::shutdown {

// The run-event callback. On an exit request: each chat app's clean-up in the chat-app table's
// order (`channel::clear_enhanced_ui`; Slack and Zalo have one, WhatsApp and the Simulator do
// not); the exit is not prevented. Every other run event is ignored. A restart raises no exit
// request.
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

} // namespace morvik_lib::shutdown
