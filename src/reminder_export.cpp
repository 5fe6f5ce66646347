/*
 * Appends a readable record of a detection call to a text file, and only while a marker file named
 * DEBUG_EXPORT exists in the log folder. The export entry point finds the folder, tests the
 * marker, tightens the folder, renders the whole record in memory and then appends it. Each step
 * that fails ends the export silently, so a detection is never disturbed by its own record.
 */
#include "reminder_export.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.hpp"
#include "text_utf8.hpp"

namespace morvik_lib::reminder_export {
namespace {

// tm_year counts from 1900 and tm_mon from 0, hence the two additions: 125 and 0 print as 2025-01.
std::string local_stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// Creates the missing folders of `dir` with mode 0700 and tightens `dir` itself to 0700.
bool make_private_folder(const std::filesystem::path& dir) {
    std::filesystem::path walked;
    // Each prefix of the path is made in turn, because mkdir creates one level only. EEXIST passes
    // for a plain file too, which is why the result is checked with stat below.
    for (const auto& part : dir) {
        walked /= part;
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Only the owner may change the mode, so a folder of another user is left as it is. A failed
    // chmod does not stop the export.
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::getuid()) (void)::chmod(dir.c_str(), 0700);
    return true;
}

// A write may take fewer bytes than offered, so the rest is offered again until nothing is left.
// An interrupted call is repeated; another error gives up, with what was written so far left in
// the file.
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

} // namespace

std::optional<std::filesystem::path> log_folder() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / "Library" / "Logs" / manifest::k_identifier;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char32_t cp : text_utf8::code_points(text)) {
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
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

// Pure formatting with the time passed in, so equal arguments give equal text.
std::string render_block(std::string_view now_local, std::string_view model, std::string_view endpoint,
                         std::string_view transcript, const std::vector<ai::ChatMessage>& prompt,
                         const std::expected<std::string, std::string>& outcome,
                         const std::vector<reminder_loop::DetectedDraft>& drafts) {
    std::string b;
    b += fmt::format("\n========== DETECT @ {} ==========\n", now_local);
    b += fmt::format("model={}  endpoint={}\n", model, endpoint);
    b += "--- MSG CONTENT (transcript) ---\n";
    b.append(transcript);
    b += "\n--- AI INPUT (prompt) ---\n";
    for (const auto& m : prompt) b += fmt::format("[{}]\n{}\n", m.role, m.content);
    b += "--- AI OUTPUT (raw) ---\n";
    if (outcome) {
        b += fmt::format("(len={} chars)\n{}\n", text_utf8::length(*outcome), *outcome);
    } else {
        b += fmt::format("ERROR: {}\n", outcome.error());
    }
    // After a failed call the drafts are ignored, whatever the caller passed, and the section
    // reads 0 items.
    const std::size_t n = outcome ? drafts.size() : 0;
    b += fmt::format("--- PARSED ({} item(s)) ---\n", n);
    for (std::size_t k = 0; k < n; ++k) {
        b += fmt::format("{}. task={} | deadline={} | from={}\n", k + 1, debug_quote(drafts[k].description),
                         debug_quote(drafts[k].deadline), debug_quote(drafts[k].assigner));
    }
    b += std::string(34, '=') + "\n";
    return b;
}

void export_detect(std::string_view model, std::string_view endpoint, std::string_view transcript,
                   const std::vector<ai::ChatMessage>& prompt, const std::expected<std::string, std::string>& outcome,
                   const std::vector<reminder_loop::DetectedDraft>& drafts) {
    auto folder = log_folder();
    if (!folder) return;
    struct stat marker{};
    // Tested before anything is created or rendered, so without the marker no folder or file
    // appears.
    if (::stat((*folder / "DEBUG_EXPORT").c_str(), &marker) != 0) return;
    if (!make_private_folder(*folder)) return;
    const std::string block = render_block(local_stamp(), model, endpoint, transcript, prompt, outcome, drafts);
    const auto file = *folder / "reminder-debug.txt";
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the file name itself is a symbolic link. The mode 0600 counts only when this call
    // creates the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A file made by an earlier version may be readable by others.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) (void)::fchmod(fd, 0600);
    (void)write_all(fd, block);
    ::close(fd);
}

} // namespace morvik_lib::reminder_export
