// The desktop host's module entry point: the executable loads this module only for a desktop
// run, so the web host's process never maps GTK, WebKit and their libraries.
#include <exception>
#include <string>
#include <type_traits>

#include "framework/host_module.hpp"
#include "gtk/gtk_host.hpp"

extern "C" framework::Host* morvik_host_module_create(const framework::HostModuleOptions& options,
                                                      std::string& error) {
    static_assert(
        std::is_same_v<decltype(&morvik_host_module_create), framework::HostModuleFactory>);
    try {
        framework::GtkHostOptions gtk;
        gtk.control = options.control;
        return new framework::GtkHost(gtk);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "the desktop host failed to start";
    }
    return nullptr;
}
