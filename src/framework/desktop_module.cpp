// Loading the window module. It links GTK and WebKitGTK and none of the
// program's own libraries: the symbols of the program it uses come from the
// executable, which exports them, so there is one copy of every process-wide
// state. RTLD_NOW makes a module that needs a symbol the program lacks fail
// here, with the loader's words, rather than at its first call; RTLD_LOCAL
// keeps the toolkit's symbols out of the program's namespace.
#include <dlfcn.h>

#include "core/files.hpp"
#include "framework/desktop_backend.hpp"

namespace framework {

DesktopBackend::~DesktopBackend() = default;

Result<std::filesystem::path> desktop_module_beside_program() {
  auto self = files::real_path("/proc/self/exe");
  if (!self) return fail("cannot locate this program: " + self.error());
  return self->parent_path() / kDesktopModuleName;
}

Result<OpenDesktop> load_desktop_module(const std::filesystem::path& module) {
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(std::string("the window module does not load: ") + (why ? why : module.string()));
  }
  ::dlerror();
  void* entry = ::dlsym(handle, kOpenDesktopSymbol);
  if (!entry) {
    ::dlclose(handle);
    return fail("the window module " + module.string() + " has no entry point " + kOpenDesktopSymbol);
  }
  return reinterpret_cast<OpenDesktop>(entry);
}

}  // namespace framework
