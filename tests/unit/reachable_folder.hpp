#pragma once

// A folder another user can reach, for a test whose child becomes that user: made under the
// first of the temporary folder, /tmp and /var/tmp whose every folder on the way lets others
// pass (a temporary folder only its owner may enter is common). Removed at the end.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

class ReachableFolder {
public:
    ReachableFolder() {
        std::error_code ec;
        std::vector<std::filesystem::path> places{"/tmp", "/var/tmp"};
        if (const auto temp = std::filesystem::temp_directory_path(ec); !ec)
            places.insert(places.begin(), temp);
        for (const auto& place : places) {
            if (const auto closed = closed_on_the_way(place)) {
                m_why += (m_why.empty() ? "" : "; ") + *closed;
                continue;
            }
            std::string pattern = (place / "morvik-test-XXXXXX").string();
            if (::mkdtemp(pattern.data())) {
                m_root = pattern;
                return;
            }
            m_why += (m_why.empty() ? "" : "; ") + place.string() + " takes no new folder";
        }
    }
    ~ReachableFolder() {
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }
    ReachableFolder(const ReachableFolder&) = delete;
    ReachableFolder& operator=(const ReachableFolder&) = delete;

    // Empty when no such folder could be made; `why` then says why.
    const std::filesystem::path& root() const { return m_root; }
    std::string why() const { return "no folder that another user can reach: " + m_why; }

private:
    // The first folder on the way to `place` (itself included) that others may not pass.
    static std::optional<std::string> closed_on_the_way(const std::filesystem::path& place) {
        std::error_code ec;
        const auto real = std::filesystem::canonical(place, ec);
        if (ec) return place.string() + " is not there";
        std::filesystem::path on_the_way;
        for (const auto& part : real) {
            on_the_way /= part;
            struct stat st {};
            if (::stat(on_the_way.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                (st.st_mode & S_IXOTH) == 0)
                return on_the_way.string() + " lets only its owner pass";
        }
        return std::nullopt;
    }

    std::filesystem::path m_root;
    std::string m_why;
};
