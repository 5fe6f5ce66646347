// A mkdtemp folder of mode 0700 and the files written into it.
#include "framework/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace framework {

namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

} // namespace

std::filesystem::path private_parent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

std::expected<PrivateDir, std::string> PrivateDir::create(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
    if (prefix.find('/') != std::string_view::npos)
        return std::unexpected("a private folder's prefix holds no '/'");
    std::string name = (parent / prefix).string() + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return std::unexpected(system_error("cannot make", name));
    std::filesystem::path path(buffer.data());
    // mkdtemp gives 0700 already; a umask can only take bits away, and this says so plainly.
    if (::chmod(path.c_str(), S_IRWXU) != 0) {
        std::string why = system_error("cannot set the mode of", path);
        ::rmdir(path.c_str());
        return std::unexpected(std::move(why));
    }
    return PrivateDir(std::move(path));
}

std::expected<PrivateDir, std::string> PrivateDir::create(std::string_view prefix) {
    const std::filesystem::path parent = private_parent();
    auto made = create(parent, prefix);
    if (made) return made;
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    const std::filesystem::path fallback = ec ? std::filesystem::path("/tmp") : tmp;
    if (fallback == parent) return made;
    return create(fallback, prefix);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() {
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    m_path.clear();
}

std::expected<std::filesystem::path, std::string> PrivateDir::write(std::string_view name,
                                                                    std::string_view bytes) const {
    if (m_path.empty()) return std::unexpected("the private folder is gone");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected("not a plain file name: " + std::string(name));
    const std::filesystem::path target = m_path / name;
    std::string temp = (m_path / ("." + std::string(name) + "-")).string() + "XXXXXX";
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    // mkostemp creates with O_EXCL and mode 0600: a name that exists, a link too, is refused.
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error("cannot create", temp));
    const std::filesystem::path written(buffer.data());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = system_error("cannot write", written);
            ::close(fd);
            ::unlink(written.c_str());
            return std::unexpected(std::move(why));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 || ::rename(written.c_str(), target.c_str()) != 0) {
        std::string why = system_error("cannot write", target);
        ::unlink(written.c_str());
        return std::unexpected(std::move(why));
    }
    return target;
}

} // namespace framework
