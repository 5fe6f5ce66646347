#pragma once

// A folder that takes no new file for a test's span, also for root (who ignores mode bits):
// the immutable flag, cleared again on the way out. Without that flag (not root), a mode
// without write bits. `holds()` says whether it worked here, so a test can skip a case.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& dir) : m_dir(dir) {
        if (::geteuid() != 0) {
            std::filesystem::permissions(dir, std::filesystem::perms(0500));
            return;
        }
        m_immutable = set_immutable(true);
    }
    ~ReadOnlyFolder() {
        if (m_immutable) set_immutable(false);
        std::error_code ec;
        std::filesystem::permissions(m_dir, std::filesystem::perms(0700), ec);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Whether a file really cannot be made there.
    bool holds() const {
        const auto probe = m_dir / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return true;
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(probe, ec);
        return false;
    }

private:
    bool set_immutable(bool on) const {
        const int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::filesystem::path m_dir;
    bool m_immutable = false;
};
