#pragma once

// A folder for programs a test runs or names, beside the test executable: unlike the temporary
// folder, which any user may write, its way is as safe as the build's. Removed at the end.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "framework/self_exec.hpp"

class SafeFolder {
public:
    SafeFolder() {
        std::error_code ec;
        const auto beside = std::filesystem::canonical("/proc/self/exe", ec).parent_path();
        std::string pattern = (beside / "safe-folder-XXXXXX").string();
        if (!ec && ::mkdtemp(pattern.data())) m_root = pattern;
    }
    ~SafeFolder() {
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }
    SafeFolder(const SafeFolder&) = delete;
    SafeFolder& operator=(const SafeFolder&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    // Why the folder is no safer than the temporary one (a build under a folder others may
    // write), for a test to skip with; nothing when it is safe.
    std::optional<std::string> unsafe() const {
        if (m_root.empty()) return "no folder could be made beside the test executable";
        const auto id = framework::self_exec::file_id(m_root);
        if (!id) return m_root.string() + " cannot be read";
        return framework::self_exec::unsafe_to_run(m_root, *id, ::geteuid());
    }

private:
    std::filesystem::path m_root;
};
