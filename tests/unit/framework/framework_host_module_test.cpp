// Loading a host module: a good module gives its host; every broken one an error line that
// names the file, so that morvik can fall back to the web host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/host_module.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "morvik-module-XXXXXX").string();
        m_root = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    fs::path file(const std::string& name, const std::string& bytes) const {
        std::ofstream(m_root / name, std::ios::binary) << bytes;
        return m_root / name;
    }
    fs::path root() const { return m_root; }
    // A copy of a built module, so that the test never depends on where the tree lies.
    fs::path copy(const char* module, const std::string& name) const {
        fs::copy_file(module, m_root / name, fs::copy_options::overwrite_existing);
        fs::permissions(m_root / name,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return m_root / name;
    }

private:
    fs::path m_root;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HostModule, GoodModuleMakesItsHostOnTheExecutablesFramework) {
    TempDir dir;
    auto host = framework::load_host_module(dir.copy(MORVIK_HOST_MODULE_FIXTURE, "good.so"), {});
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ((*host)->screen_size().width, 7);
    // A base-class method: it runs the framework code of this executable.
    EXPECT_NE((*host)->make_opener(), nullptr);
}

TEST(HostModule, BrokenModulesAreRefusedWithTheFileAndTheReason) {
    TempDir dir;
    const std::string elf = read_all(MORVIK_HOST_MODULE_FIXTURE);
    ASSERT_GT(elf.size(), 64u);
    struct Case {
        const char* what;
        std::string path;
        std::string reason; // a part of the error
    };
    const Case cases[] = {
        {"missing", (dir.root() / "absent.so").string(), "No such file"},
        {"not ELF", dir.file("text.so", "this is not a module\n").string(), "text.so"},
        {"truncated ELF", dir.file("cut.so", elf.substr(0, 64)).string(), "cut.so"},
        {"a folder", dir.root().string(), dir.root().string()},
        {"no factory", dir.copy(MORVIK_HOST_MODULE_FIXTURE_NO_FACTORY, "bare.so").string(),
         "morvik_host_module_create"},
    };
    for (const auto& c : cases) {
        auto host = framework::load_host_module(c.path, {});
        ASSERT_FALSE(host) << c.what;
        EXPECT_NE(host.error().find(c.path), std::string::npos) << c.what << ": " << host.error();
        EXPECT_NE(host.error().find(c.reason), std::string::npos) << c.what << ": " << host.error();
        EXPECT_EQ(host.error().find('\n'), std::string::npos) << c.what;
    }
}

TEST(HostModule, RelativePathsAreNeverSearched) {
    // Even one that exists from the working folder: a search path could put anything there.
    TempDir dir;
    fs::copy_file(MORVIK_HOST_MODULE_FIXTURE, dir.root() / "fixture.so");
    const auto cwd = fs::current_path();
    fs::current_path(dir.root());
    for (const char* path : {"fixture.so", "./fixture.so", ""}) {
        auto host = framework::load_host_module(path, {});
        ASSERT_FALSE(host) << path;
        EXPECT_NE(host.error().find("absolute path"), std::string::npos) << host.error();
    }
    fs::current_path(cwd);
}

TEST(HostModule, FactoryFailureIsReportedWithTheFile) {
    TempDir dir;
    const auto module = dir.copy(MORVIK_HOST_MODULE_FIXTURE, "failing.so");
    auto host = framework::load_host_module(module, {.control = true});
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), module.string() + ": fixture: no control surface");
}

// A module's code runs as the user: one that someone else could have put or changed is never
// mapped. The rule is the restart's, sticky folders included.
TEST(HostModule, AModuleOthersCouldChangeIsNotLoaded) {
    TempDir dir;
    const fs::path open = dir.root() / "open";
    const fs::path sticky = dir.root() / "sticky";
    fs::create_directories(open);
    fs::create_directories(sticky);
    const auto world_writable = dir.copy(MORVIK_HOST_MODULE_FIXTURE, "writable.so");
    fs::permissions(world_writable, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::group_write |
                                        fs::perms::others_read | fs::perms::others_write);
    const auto in_open = dir.copy(MORVIK_HOST_MODULE_FIXTURE, "open/m.so");
    const auto in_sticky = dir.copy(MORVIK_HOST_MODULE_FIXTURE, "sticky/m.so");
    fs::permissions(open, fs::perms::all);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    const std::pair<fs::path, std::string> refused[] = {
        {world_writable, world_writable.string() + " can be written by others (mode 0666)"},
        {in_open, open.string() + " can be written by others (mode 0777)"},
    };
    for (const auto& [module, why] : refused) {
        auto host = framework::load_host_module(module, {});
        ASSERT_FALSE(host) << module;
        EXPECT_EQ(host.error(), module.string() + " is not loaded: " + why);
    }
    // A sticky folder, as /tmp is, with the module the user's own: nobody else can swap it.
    auto host = framework::load_host_module(in_sticky, {});
    EXPECT_TRUE(host) << host.error();
}

TEST(HostModule, BesideExecutableIsInThisProgramsFolder) {
    auto path = framework::beside_executable("morvik-gtk.so");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path), fs::canonical("/proc/self/exe").parent_path() / "morvik-gtk.so");
}

} // namespace
