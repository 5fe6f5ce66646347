#pragma once
// Which conversation is in front, and how long the user has stayed on it.
#include <optional>
#include <string>

#include "reminders/reminder_identity.hpp"

namespace morvik_lib::focus {

struct FocusSample {
    std::string title; // trimmed, never empty
    reminder_identity::SourceApp source = nullptr;
    bool operator==(const FocusSample&) const = default;
};

// The first reminder source of the chat-app table that is frontmost; none without a focused
// title. Blocking (Accessibility and child processes).
std::optional<FocusSample> sample_focus();

struct DwellTracker {
    std::optional<FocusSample> current;
    double dwell_secs = 0.0;
    bool captured = false; // set by the loop; only `observe` clears it

    // The same conversation again adds `dt`; anything else starts a new stay at 0.
    void observe(std::optional<FocusSample> sample, double dt);
};

} // namespace morvik_lib::focus
