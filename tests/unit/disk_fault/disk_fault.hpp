#pragma once
// Disk faults a test cannot make on this machine's own file systems: an I/O error on reading, a
// lock the file system refuses, no exchange of names. A shim preloaded into a child process of
// the test's own makes them; a test that finds no shim runs itself again in such a child.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace disk_fault {

struct Faults {
    const char* name = ""; // the files of this name, in any folder; empty: none
    int open_errno = 0;
    int read_errno = 0;
    int write_errno = 0;
    int flock_errno = 0;
    bool refuse_rename_flags = false;
};

using SetFn = void (*)(const char*, int, int, int, int, int);

inline SetFn shim() {
    return reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, "morvik_disk_fault_set"));
}

inline void set(const Faults& f) {
    if (auto fn = shim())
        fn(f.name, f.open_errno, f.read_errno, f.write_errno, f.flock_errno,
           f.refuse_rename_flags ? 1 : 0);
    else
        ADD_FAILURE() << "the disk fault shim is not loaded";
}
inline void clear() { set({}); }

// True when the shim is here. Otherwise runs the current test again in a child with the shim
// preloaded, adds a failure when it failed there, and answers false: the caller returns.
inline bool here() {
    if (shim()) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("LD_PRELOAD", MORVIK_DISK_FAULT_SHIM, 1);
        // The shim comes before the sanitizer's runtime in the list, which it allows here.
        std::string asan = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execl("/proc/self/exe", "morvik_unit_tests", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "under the disk fault shim: status " << status;
    return false;
}

// Clears the faults when the test ends, however it ends.
struct Cleared {
    ~Cleared() {
        if (shim()) clear();
    }
};

} // namespace disk_fault
