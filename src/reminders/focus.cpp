#include "reminders/focus.hpp"

#include <array>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/channel.hpp"
#include "text_utf8.hpp"

namespace morvik_lib::focus {

using reminder_identity::SourceApp;

std::optional<FocusSample> sample_focus() {
    struct Probe {
        std::string_view process;
        SourceApp app;
    };
    static constexpr std::array<Probe, 4> k_probes{{{"Slack", SourceApp::Slack},
                                                    {"Zalo", SourceApp::Zalo},
                                                    {"WhatsApp", SourceApp::WhatsApp},
                                                    {"WhatsApp.Root", SourceApp::WhatsApp}}};
    std::optional<SourceApp> app;
    for (const auto& probe : k_probes) {
        if (frontmost_center(probe.process)) {
            app = probe.app;
            break;
        }
    }
    if (!app) return std::nullopt;
    const channel::Channel* ch = channel::SOURCE_CHANNELS[reminder_identity::index_of(*app)];
    auto source = reminder_identity::from_id(ch->spec().id);
    if (!source) return std::nullopt;
    auto title = ch->focused_title();
    if (!title) return std::nullopt;
    const std::string_view trimmed = text_utf8::trim(*title);
    if (trimmed.empty()) return std::nullopt;
    return FocusSample{std::string(trimmed), *source};
}

void DwellTracker::observe(std::optional<FocusSample> sample, double dt) {
    if (sample && current && *sample == *current) {
        dwell_secs += dt;
        return;
    }
    current = std::move(sample);
    dwell_secs = 0.0;
    captured = false;
}

} // namespace morvik_lib::focus
