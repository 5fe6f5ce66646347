/*
 * Appends one readable block per detection call to a log file below the user's home folder, as
 * long as a marker entry exists there. The entry point checks the marker, opens the folder one
 * part at a time, renders the whole block in memory and then appends it, returning quietly at the
 * first step that fails. The file is opened relative to the folder descriptor already held, so the
 * path is not walked a second time. Rendering takes the time as text and touches no file.
 */
#include "reminders/reminder_export.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/manifest.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::reminder_export {
namespace {

// `tm_year` counts from 1900 and `tm_mon` from 0, so both are shifted: 125, 0 and 9 print as
// 2025-01-09. `localtime_r` fills our own `tm`, which no other thread can overwrite.
std::string local_stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An open descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // The swap hands the old descriptor to the right-hand side, which closes it when it is
    // destroyed. `open_private_folder` relies on this to let go of each parent once its child is
    // open.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd() {
        // 0 is a valid descriptor; only negative values mean that nothing is held.
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Opens the log folder `below` the home folder, creating what is missing with mode 0700, one
// folder at a time relative to the last one opened: a symbolic link, or anything else that is
// not a real folder, on the way ends the export, so nothing is written or changed where a
// planted link points. The log folder itself is tightened to 0700.
Fd open_private_folder(const std::filesystem::path& home, const std::filesystem::path& below) {
    Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& part : below) {
        if (!dir) return dir;
        // EEXIST is the usual case after the first run. Whether the existing entry is a real
        // folder is decided by the `openat` below.
        if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
        // The right side is evaluated first, so the parent is still open while the child is opened
        // relative to it.
        dir =
            Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return Fd();
    // The mask drops the file type bits: 040755 becomes 0755, which differs from 0700 and is
    // tightened.
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::getuid()) (void)::fchmod(dir.get(), 0700);
    return dir;
}

// The export file, appended to; never a FIFO (whose open or write could wait for a reader), a
// device, a folder or a link.
Fd open_export_file(const Fd& folder) {
    // The mode 0600 counts only when this call creates the file. O_APPEND puts each write at the
    // current end.
    Fd fd(::openat(folder.get(), "reminder-debug.txt",
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                   0600));
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so what was checked is what
    // gets written.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
    // A file made by an earlier version may be readable by others.
    if ((st.st_mode & 0077) != 0) (void)::fchmod(fd.get(), 0600);
    return fd;
}

// `write` may take fewer bytes than offered, so the rest is offered again: of 10 bytes with 4
// taken, 6 remain. On false, the bytes already taken stay in the file.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Has to stay relative: an absolute path joined to the home folder would replace it.
std::filesystem::path log_folder_below_home() {
    return std::filesystem::path("Library") / "Logs" / manifest::k_identifier;
}

} // namespace

// Works on code points, so a character of several bytes is kept whole. A line break in the text
// becomes \n, which keeps each parsed item on one line of the record.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char32_t cp : text_utf8::code_points(text)) {
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            } else {
                text_utf8::append_utf8(out, cp);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string render_block(std::string_view now_local, std::string_view model,
                         std::string_view endpoint, std::string_view transcript,
                         const std::vector<ai::ChatMessage>& prompt,
                         const framework::Result<std::string>& outcome,
                         const std::vector<reminder_loop::DetectedDraft>& drafts) {
    std::string b;
    b += fmt::format("\n========== DETECT @ {} ==========\n", now_local);
    b += fmt::format("model={}  endpoint={}\n", model, endpoint);
    b += "--- MSG CONTENT (transcript) ---\n";
    b.append(transcript);
    b += "\n--- AI INPUT (prompt) ---\n";
    for (const auto& m : prompt)
        b += fmt::format("[{}]\n{}\n", m.role, m.content);
    b += "--- AI OUTPUT (raw) ---\n";
    if (outcome) {
        b += fmt::format("(len={} chars)\n{}\n", text_utf8::length(*outcome), *outcome);
    } else {
        b += fmt::format("ERROR: {}\n", outcome.error().text);
    }
    // After a failed call the section says 0 items, whatever `drafts` holds.
    const std::size_t n = outcome ? drafts.size() : 0;
    b += fmt::format("--- PARSED ({} item(s)) ---\n", n);
    for (std::size_t k = 0; k < n; ++k) {
        b += fmt::format("{}. task={} | deadline={} | from={}\n", k + 1,
                         debug_quote(drafts[k].description), debug_quote(drafts[k].deadline),
                         debug_quote(drafts[k].assigner));
    }
    b += std::string(34, '=') + "\n";
    return b;
}

void export_detect(std::string_view model, std::string_view endpoint, std::string_view transcript,
                   const std::vector<ai::ChatMessage>& prompt,
                   const framework::Result<std::string>& outcome,
                   const std::vector<reminder_loop::DetectedDraft>& drafts) {
    const char* home = std::getenv("HOME");
    if (!home) return;
    struct stat marker {};
    // Asked at each call, so the export can be switched on and off while the app runs. It comes
    // before the folder step, so without the marker nothing is created.
    if (::stat((home / log_folder_below_home() / "DEBUG_EXPORT").c_str(), &marker) != 0) return;
    const Fd dir = open_private_folder(home, log_folder_below_home());
    if (!dir) return;
    const std::string block =
        render_block(local_stamp(), model, endpoint, transcript, prompt, outcome, drafts);
    const Fd file = open_export_file(dir);
    if (file) (void)write_all(file.get(), block);
}

} // namespace morvik_lib::reminder_export
