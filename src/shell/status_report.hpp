#pragma once
// The few lines printed after the window URLs at start: where the settings live, whether the
// model server answers, launch at login, and how to stop.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "framework/app.hpp"
#include "llm/ai.hpp"

namespace morvik_lib::status_report {

struct Inputs {
    std::optional<std::filesystem::path> settings_dir;
    std::string endpoint;
    ai::HealthResult health;
    bool launch_at_login = false;
    std::optional<std::filesystem::path> autostart_entry; // set when the entry file exists
};

// The block, one "\n"-ended line each.
std::string render(const Inputs& in);

// Once the host's loop runs (after the window lines), checks the model server on the blocking
// pool and prints the block to `out`; nothing waits for it.
void start(const framework::AppHandle& app, std::ostream& out);

} // namespace morvik_lib::status_report
