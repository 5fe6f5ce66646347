// Preloaded into a test's own process (disk_fault.hpp): calls on the files of the name set fail
// as a broken or foreign file system makes them fail. Nothing is changed for any other file, or
// before a name is set.
// The calls are declared here as the C library defines them, not through the headers that
// declare some of them as not throwing.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

extern "C" {
int flock(int fd, int operation);
int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags);
}

namespace {

char g_name[256];
int g_open_errno, g_read_errno, g_write_errno, g_flock_errno, g_refuse_rename_flags;

} // namespace

extern "C" {

void morvik_disk_fault_set(const char* name, int open_errno, int read_errno, int write_errno,
                           int flock_errno, int refuse_rename_flags) {
    std::strncpy(g_name, name ? name : "", sizeof g_name - 1);
    g_open_errno = open_errno;
    g_read_errno = read_errno;
    g_write_errno = write_errno;
    g_flock_errno = flock_errno;
    g_refuse_rename_flags = refuse_rename_flags;
}

int named(const char* path) {
    if (!g_name[0] || !path) return 0;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    return std::strcmp(base, g_name) == 0;
}

int fd_named(int fd) {
    if (!g_name[0]) return 0;
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return named(path);
}

#define NEXT(name) (reinterpret_cast<__typeof__(&name)>(dlsym(RTLD_NEXT, #name)))

int open_with(const char* symbol, const char* path, int flags, mode_t mode) {
    if (g_open_errno && named(path)) {
        errno = g_open_errno;
        return -1;
    }
    auto next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, symbol));
    return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_with("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_with("open64", path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (g_read_errno && fd_named(fd)) {
        errno = g_read_errno;
        return -1;
    }
    return NEXT(read)(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    if (g_write_errno && fd_named(fd)) {
        errno = g_write_errno;
        return -1;
    }
    return NEXT(write)(fd, buf, count);
}

int flock(int fd, int operation) {
    if (g_flock_errno && fd_named(fd)) {
        errno = g_flock_errno;
        return -1;
    }
    return NEXT(flock)(fd, operation);
}

// Network and FUSE homes: no exchange, and no rename that refuses to replace.
int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
    if (g_refuse_rename_flags && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return NEXT(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
}

} // extern "C"
