#pragma once
// Shared by the shell's unit tests: a private settings folder per test and the application
// built on the headless host.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/logbuf.hpp"
#include "base/manifest.hpp"
#include "headless/headless_host.hpp"
#include "safe_folder.hpp"
#include "shell/autostart_xdg.hpp"
#include "shell/lib.hpp"

namespace shell_support {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sets the largest file this process may write, so that a write fails part way as on a full
// disk (the signal it raises ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_before;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    void (*m_handler)(int) = nullptr;
};

// Points XDG_CONFIG_HOME at a fresh folder for the test's lifetime.
class TempConfigHome {
public:
    TempConfigHome() {
        std::string tmpl = (fs::temp_directory_path() / "morvik-test-XXXXXX").string();
        m_root = ::mkdtemp(tmpl.data());
        ::setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
    }
    ~TempConfigHome() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    fs::path root() const { return m_root; }
    fs::path dir() const { return m_root / morvik_lib::manifest::k_identifier; }
    fs::path file(const std::string& name) const { return dir() / name; }

private:
    fs::path m_root;
};

// The application on a headless host, built but not yet run (setup runs in `start`). The
// login entry names a program of its own in a safe folder, so no test depends on where the
// tree lies; a test changes `login` to name another.
struct HeadlessApp {
    std::shared_ptr<framework::HeadlessHost> host = std::make_shared<framework::HeadlessHost>();
    std::optional<framework::App> app;
    SafeFolder login_folder;
    std::shared_ptr<morvik_lib::autostart_xdg::LoginCommand> login =
        std::make_shared<morvik_lib::autostart_xdg::LoginCommand>();

    HeadlessApp() {
        auto manifest = morvik_lib::manifest::build();
        if (!manifest) throw std::runtime_error("manifest: " + manifest.error());
        auto built = morvik_lib::build_app(host, std::move(*manifest));
        if (!built) throw std::runtime_error("build: " + built.error());
        app.emplace(std::move(*built));
        // Tests do not wait: a file read as unusable is read again at once.
        app->handle().manage(std::make_shared<morvik_lib::atomic_file::DiskHooks>(
            morvik_lib::atomic_file::DiskHooks{[] {}, nullptr}));
        if (!login_folder.root().empty()) {
            login->executable = login_folder.root() / "morvik";
            write_file(login->executable, "#!/bin/sh\n");
            fs::permissions(login->executable, fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
        }
        handle().manage(login);
    }
    framework::AppHandle handle() const { return app->handle(); }
    // Runs setup; 0 on success.
    int start() { return app->run(); }
    framework::CommandResult invoke(const std::string& cmd,
                                    framework::Json args = framework::Json::object(),
                                    const std::string& label = "main") {
        return host->invoke(label, cmd, std::move(args));
    }
    // The names of the events `label` received so far.
    std::vector<std::string> event_names(const std::string& label = "main") const {
        std::vector<std::string> out;
        for (const auto& e : host->events(label))
            out.push_back(e.value("event", ""));
        return out;
    }
};

// The warnings logged so far, one a line: what a failed assertion on a side effect prints.
inline std::string logged_warnings() {
    std::string text;
    for (const auto& e : morvik_lib::logbuf::get_logs())
        if (e.level == "WARN") text += e.msg + "\n";
    return text;
}

// Waits, pumping main-thread tasks, until `done` holds or a generous bound passes.
inline bool eventually(framework::HeadlessHost& host, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        host.pump();
        if (done()) return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace shell_support
