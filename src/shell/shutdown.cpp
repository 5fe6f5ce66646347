/*
 * Clears the chat apps' enhanced UI when an exit is requested and ignores every other run event.
 */
#include "shell/shutdown.hpp"

#include "conversations/channel.hpp"

namespace morvik_lib::shutdown {

void on_run_event(const framework::AppHandle&, const framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit_requested) return;
    channel::clear_enhanced_ui();
}

} // namespace morvik_lib::shutdown
