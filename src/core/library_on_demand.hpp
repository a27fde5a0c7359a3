// A system library opened when it is first needed instead of linked, so that
// a program that never needs it does not map it (nor what it pulls in).
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace core {

// Opens a library by its name and binds the functions a unit calls. After
// the binds, `error` says why the library cannot serve (empty when it can):
// it did not load, or it lacks one of the functions.
class LibraryOnDemand {
 public:
  // `what` names the library in the error text ("the HTTP library").
  LibraryOnDemand(const char* soname, std::string_view what) : soname_(soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      error = std::string(what) + " does not load: " + (why ? why : soname);
    }
  }

  template <class F>
  void bind(F& out, const char* symbol) {
    if (!handle_) return;
    out = reinterpret_cast<F>(::dlsym(handle_, symbol));
    if (!out && error.empty()) error = std::string(soname_) + " has no " + symbol;
  }

  std::string error;

 private:
  const char* soname_;
  void* handle_ = nullptr;
};

}  // namespace core
