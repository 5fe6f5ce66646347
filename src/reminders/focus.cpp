/*
 * Samples the focused title of the frontmost chat app and times how long that sample stays the
 * same.
 */
#include "reminders/focus.hpp"

#include <string_view>

#include "base/text_utf8.hpp"

namespace morvik_lib::focus {

std::optional<FocusSample> sample_focus() {
    for (const auto& app : chat_apps::all()) {
        if (!app.reminder_source || !app.frontmost()) continue;
        auto title = app.channel->focused_title();
        // A frontmost app without a title ends the search; later apps are not tried.
        if (!title) return std::nullopt;
        const std::string_view trimmed = text_utf8::trim(*title);
        if (trimmed.empty()) return std::nullopt;
        return FocusSample{std::string(trimmed), &app};
    }
    return std::nullopt;
}

void DwellTracker::observe(std::optional<FocusSample> sample, double dt) {
    if (sample && current && *sample == *current) {
        dwell_secs += dt;
        return;
    }
    // An empty sample also lands here, so coming back restarts the stay.
    current = std::move(sample);
    dwell_secs = 0.0;
    captured = false;
}

} // namespace morvik_lib::focus
