#include "shutdown.hpp"

#include <cstdint>
#include <optional>

#include "ax.hpp"
#include "slack_reader.hpp"

namespace morvik_lib::shutdown {
namespace {

// Zalo's process as its reader finds it: the first line of `pgrep -x Zalo`, exit status not
// looked at.
std::optional<std::int32_t> zalo_pid() { return ax::pgrep_pid("Zalo", ax::ExitStatus::ignored); }

} // namespace

void on_run_event(const framework::AppHandle&, const framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit_requested) return;
    slack_reader::clear_enhanced_ui();
    ax::clear_enhanced_ui(zalo_pid);
}

} // namespace morvik_lib::shutdown
