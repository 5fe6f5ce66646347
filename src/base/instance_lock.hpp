#pragma once
// One running instance per settings folder, whatever the environment or the name it is reached
// by: an advisory lock held for the life of the process on the settings folder itself (what
// the folder is, its device and inode, as every start finds it), and one on a file kept where
// the settings folder cannot take it away (a folder of this user in $XDG_RUNTIME_DIR, else in
// the temporary folder), named after the settings folder's path. A folder deleted or swapped
// while the first one runs is locked again before its next write, or, held by another start
// meanwhile, nothing more is written there. Instances with different folders run side by side.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "framework/private_dir.hpp"

namespace morvik_lib::instance_lock {

struct Refusal;

class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(std::filesystem::path dir, framework::UniqueFd folder, framework::UniqueFd named)
        : m_dir(std::move(dir)), m_folder(std::move(folder)), m_named(std::move(named)) {}

    // Any lock is held: the named one, the folder's, or the one in the folder's stead.
    bool held() const { return m_named || m_folder || m_fallback; }
    // The settings folder itself is locked (it could be opened).
    bool holds_folder() const { return m_folder && m_folder_locked; }
    // Before a write in the settings folder: the folder at its path is the one locked, or a
    // new one there (the first deleted, or swapped for a link) is locked now. Refused while
    // another start holds that one, or when the new one is not this user's alone (as
    // `acquire` judges it): this run writes no more there. A folder that cannot be opened is no
    // refusal: the write fails there with its own reason.
    std::expected<void, std::string> confirm();
    // Why one instance per folder cannot be guaranteed here (the folder takes no lock), and
    // which lock holds instead; empty when the folder is locked.
    const std::string& note() const { return m_note; }
    // The settings folder (open in `m_folder`) refused its lock with `err`, not for another
    // holder: a lock file named after its device and inode holds instead where one can be
    // taken. Refused only when another start holds that one.
    std::expected<void, Refusal> fall_back(int err);

private:
    friend std::expected<InstanceLock, Refusal> acquire(const std::filesystem::path&);
    std::filesystem::path m_dir;
    framework::UniqueFd m_folder;
    framework::UniqueFd m_named;
    framework::UniqueFd m_fallback;
    bool m_folder_locked = true;
    std::string m_note;
    bool m_said = false; // the refusal is logged once
};

// The lock of the running app, as its managed state.
struct Held {
    explicit Held(InstanceLock held) : lock(std::move(held)) {}
    std::mutex mutex;
    InstanceLock lock;
};

// `InstanceLock::confirm` of the app's lock; nothing to confirm when the app holds none.
std::expected<void, std::string> confirm_writable(const framework::AppHandle& app);

// Why the lock was not taken; `holder` is the running instance's pid when it could be read.
struct Refusal {
    bool held_elsewhere = false;
    long holder = 0;
    std::string reason;
    // The lock file's file system takes no lock (not another holder): no refusal of the start.
    bool no_lock_there = false;
};

// The folder of this user that holds the locks: "<identifier>-<uid>" in
// framework::private_parent(). Made 0700 when missing; refused when it is a link or another
// user's, unless that parent is a shared one: then a fresh folder beside it, whose path the
// settings folder keeps (`k_lock_folder_record`) for the starts that follow.
inline constexpr const char* k_lock_folder_record = ".lock-folder";
std::expected<framework::UniqueFd, std::string>
open_lock_folder(const std::filesystem::path& settings_dir);

// The lock file's name for a settings folder: a hash of its absolute path, links resolved as
// far as the path exists, so the same folder gives the same name also once it is deleted.
std::string lock_file_name(const std::filesystem::path& settings_dir);

// Takes the lock for `settings_dir` (made, 0700, when missing), writing our pid into the named
// file. A settings folder that another account owns or can write, or one in a folder above it
// that is so, is refused with the reason: its settings could be that account's. A folder that
// takes no lock for another reason than another holder (ENOLCK on a network home) does not stop
// the start: `note` says so. The descriptors are close-on-exec: a restart (exec of the same
// program) lets go and the new image takes them again.
std::expected<InstanceLock, Refusal> acquire(const std::filesystem::path& settings_dir);

// Removes the temporary files the saves of the settings folder's files leave when they are
// cut short ("config.json.tmp.<pid>.<n>", "action_items.json.tmp.<pid>", …, and the older
// "<name>.tmp"). Call with the lock held: no other writer is left to own them.
void remove_temp_files(const std::filesystem::path& settings_dir);

// The lock on this app's settings folder, then a sweep of the temporary files that writers no
// longer running left there. Nothing when the folder cannot be resolved (no home): the app then
// has no settings to share. The error is the line to print.
std::expected<InstanceLock, std::string> hold_settings_folder();

// The line printed when the lock is not ours.
std::string refusal_text(const Refusal& refusal, const std::filesystem::path& settings_dir);

} // namespace morvik_lib::instance_lock
