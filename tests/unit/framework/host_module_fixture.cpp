// A loadable host module for the loader's tests: its host's base comes from the test
// executable, as the desktop host's does from morvik. Built a second time without the entry
// point (FIXTURE_WITHOUT_FACTORY).
#include <string>

#include "framework/host_module.hpp"

namespace {

class FixtureHost final : public framework::Host {
public:
    int run_impl(framework::HostContext&) override { return 0; }
    void post_main_impl(std::function<void()>) override {}
    void quit_impl(int) override {}
    void restart_impl() override {}
    void frames_ready_impl(const std::string&) override {}
    framework::PhysicalSize screen_size() const override { return {7, 9}; }
};

} // namespace

#ifndef FIXTURE_WITHOUT_FACTORY
extern "C" framework::Host* morvik_host_module_create(const framework::HostModuleOptions& options,
                                                      std::string& error) {
    if (options.control) {
        error = "fixture: no control surface";
        return nullptr;
    }
    return new FixtureHost;
}
#else
extern "C" framework::Host* fixture_something_else() { return new FixtureHost; }
#endif
