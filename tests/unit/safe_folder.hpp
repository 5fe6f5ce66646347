#pragma once

// A folder for programs a test runs or names, in the user's home: unlike the temporary folder
// (and a tree kept under it), no folder on its way is one that others may write, wherever the
// tree lies. Removed at the end.

#include <pwd.h>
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
        // The account's home, not $HOME: a test may have pointed that elsewhere.
        const passwd* account = ::getpwuid(::geteuid());
        if (!account || !account->pw_dir || account->pw_dir[0] != '/') return;
        std::string pattern =
            (std::filesystem::path(account->pw_dir) / ".morvik-test-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_root = pattern;
    }
    ~SafeFolder() {
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }
    SafeFolder(const SafeFolder&) = delete;
    SafeFolder& operator=(const SafeFolder&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    // Why the folder is not safe even for a login entry (a home that others may write), for a
    // test to skip with; nothing when it is safe.
    std::optional<std::string> unsafe() const {
        if (m_root.empty()) return "no folder could be made in the account's home";
        return framework::self_exec::unsafe_path(m_root, ::geteuid(),
                                                 framework::self_exec::PathUse::at_login);
    }

private:
    std::filesystem::path m_root;
};
