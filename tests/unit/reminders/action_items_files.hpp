/*
 * Tests plant a file at path(), read it through the app, then compare corrupt_warnings() before
 * and after to see whether the read logged a corrupted file.
 */
#pragma once
// The tasks' file tests' fixture: a settings home of their own, the app, and the warnings the
// files logged.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "reminders/action_items.hpp"
#include "shell_support.hpp"

namespace action_items_files {

// Description and source are the same for any id, so two items differ only in id and status.
inline morvik_lib::action_items::ActionItem
item(std::uint64_t id,
     morvik_lib::action_items::Status status = morvik_lib::action_items::Status::pending) {
    morvik_lib::action_items::ActionItem i;
    i.id = id;
    i.description = "Send the report";
    i.source = "slack:#general";
    i.status = status;
    return i;
}

class ActionItemFiles : public ::testing::Test {
protected:
    void SetUp() override { morvik_lib::logbuf::install(); }
    std::filesystem::path path() const { return m_home.file("action_items.json"); }
    // SetUp does not clear the log, so take a count first or call clear_logs().
    std::size_t corrupt_warnings() const {
        std::size_t n = 0;
        for (const auto& e : morvik_lib::logbuf::get_logs()) {
            if (e.msg.starts_with("action items corrupted (") &&
                e.target == "morvik_lib::action_items")
                ++n;
        }
        return n;
    }
    // Declared before m_app, so it is built first and destroyed last.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

} // namespace action_items_files
