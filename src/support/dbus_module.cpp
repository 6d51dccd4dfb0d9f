#include "support/dbus_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

// Defined by the module, and by a program that links the module's code in.
extern "C" __attribute__((weak)) const korvex::DbusModule korvex_dbus_module;

namespace korvex {

namespace {

Result<const DbusModule*> load()
{
    if (&korvex_dbus_module != nullptr) {
        return &korvex_dbus_module;
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail("cannot load the D-Bus module: cannot find the running executable: " + error.message());
    }
    const std::filesystem::path path = executable.parent_path() / DBUS_MODULE_FILE;
    // Never closed: threads it started may run its code until the process ends.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail(std::string("cannot load the D-Bus module: ") + ::dlerror());
    }
    const auto* table = static_cast<const DbusModule*>(::dlsym(handle, DBUS_MODULE_SYMBOL));
    if (table == nullptr) {
        return fail(std::string("cannot load the D-Bus module: ") + ::dlerror());
    }
    return table;
}

} // namespace

Result<const DbusModule*> load_dbus_module()
{
    static const Result<const DbusModule*> loaded = load();
    return loaded;
}

} // namespace korvex
