#include "shell/shutdown.hpp"

#include "conversations/slack/slack_reader.hpp"
#include "conversations/zalo/zalo_reader.hpp"

namespace morvik_lib::shutdown {

void on_run_event(const framework::AppHandle&, const framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit_requested) return;
    slack_reader::clear_enhanced_ui();
    zalo_reader::clear_enhanced_ui();
}

} // namespace morvik_lib::shutdown
