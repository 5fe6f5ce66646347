#pragma once
// What happens when the application is asked to exit: the chat apps' enhanced accessibility
// mode, switched on by every read, goes off again.
#include "framework/app.hpp"

namespace morvik_lib::shutdown {

// The run-event callback. On an exit request: Slack's clean-up, then Zalo's; the exit is not
// prevented. Every other run event is ignored. A restart raises no exit request.
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

} // namespace morvik_lib::shutdown
