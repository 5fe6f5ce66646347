// A folder only this user can enter, for files another local user must neither read nor plant
// (the web host's launch files and script token, the tray icon). Its name is picked by
// mkdtemp, so nobody can make it or link it in advance; files are written inside it under a
// fresh temporary name and renamed into place, never through an existing name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace framework {

// $XDG_RUNTIME_DIR when it names an absolute path, else the temporary folder ($TMPDIR, /tmp).
std::filesystem::path private_parent();

class PrivateDir {
public:
    // Makes `parent`/`prefix`XXXXXX, mode 0700.
    static std::expected<PrivateDir, std::string> create(const std::filesystem::path& parent,
                                                         std::string_view prefix);
    // In private_parent(), else (a runtime folder left from another session, not ours to
    // write) in the temporary folder.
    static std::expected<PrivateDir, std::string> create(std::string_view prefix);
    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    // Removes the folder and what it holds.
    ~PrivateDir();

    const std::filesystem::path& path() const { return m_path; }
    // Writes `bytes` as `name` (one plain name, no folder), mode 0600, and answers its path.
    std::expected<std::filesystem::path, std::string> write(std::string_view name,
                                                            std::string_view bytes) const;

private:
    explicit PrivateDir(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove();

    std::filesystem::path m_path;
};

} // namespace framework
