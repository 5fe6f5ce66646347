/*
 * Turns desktop events into numbered JSON lines and replaces whole files in one step. Each event
 * is serialised once, and the same text goes to the open file, if there is one, and to a bounded
 * queue in memory, from which it is parsed back when the lines are asked for. The journal has no
 * lock of its own, so its users must serialise access to it.
 */
#include "journal.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform::sim {
namespace {

std::string os_error(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

} // namespace

Journal::~Journal() {
    if (m_file) std::fclose(m_file);
}

void Journal::add(std::int64_t t, std::string_view ev, Json fields) {
    // The sequence number is not reset with the memory or by a new file, so it keeps rising across
    // scene loads.
    Json line = {{"seq", m_seq++}, {"t", t}, {"ev", ev}};
    if (fields.is_object()) {
        for (auto& item : fields.items())
            line[item.key()] = std::move(item.value());
    }
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (m_file) {
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }
    m_bytes += text.size();
    m_lines.push_back(std::move(text));
    // The byte count leaves out the newlines written to the file. The newest line stays even when
    // it alone exceeds the bound.
    while (m_bytes > k_journal_memory_bytes && m_lines.size() > 1) {
        m_bytes -= m_lines.front().size();
        m_lines.pop_front();
    }
}

Json Journal::lines() const {
    Json out = Json::array();
    for (const std::string& text : m_lines)
        out.push_back(Json::parse(text));
    return out;
}

void Journal::reset_memory() {
    m_lines.clear();
    m_lines.shrink_to_fit();
    m_bytes = 0;
}

std::expected<void, std::string> Journal::open_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return std::unexpected("cannot write the desktop journal " + path.string() + ": " +
                               os_error(errno));
    // The old file is closed only after the new one has opened, so a failed open leaves the
    // journal writing where it was.
    if (m_file) std::fclose(m_file);
    m_file = file;
    return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& text) {
    const std::filesystem::path dir =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temp file sits in the target's folder because `rename` cannot move a file across file
    // systems; the process id keeps two processes from sharing one temp file.
    const std::filesystem::path temp =
        dir / (path.filename().string() + ".tmp." + std::to_string(::getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("cannot write " + temp.string() + ": " + os_error(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no `errno`, so it is reported as EIO instead of looping
            // forever.
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected("cannot write " + temp.string() + ": " + os_error(code));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected("cannot write " + temp.string() + ": " + os_error(code));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected("cannot replace " + path.string() + ": " + os_error(code));
    }
    // Syncing the folder makes the rename itself durable. Its result is ignored, as the new
    // content is already in place.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

} // namespace platform::sim
