#pragma once
// The desktop backend as the rest of the program sees it: real windows on the
// X display, built by the window module (libtessivar-desktop-gtk.so, the one
// part of the program that links GTK and WebKitGTK). The program loads that
// module only when it opens its windows, so a headless run maps none of it.
// No toolkit header here.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "framework/backend.hpp"
#include "framework/invoke.hpp"

namespace framework {

class DesktopBackend : public Backend {
 public:
  ~DesktopBackend() override;

  // The pages' bridge. Calls of every page go to `deliver` (from the main
  // thread); set before windows are created. An event the application
  // emits (any thread) reaches the pages of every window through
  // emit_to_pages.
  virtual void deliver_calls_to(std::function<void(Invocation)> deliver) = 0;
  virtual void emit_to_pages(std::string_view event, const json::Value& payload) = 0;

  // Whether web content processes run confined by bubblewrap. Set before
  // the first window: WebKit decides when it starts its first process.
  virtual void confine_web_processes(bool confine) = 0;
  virtual bool web_processes_confined() const = 0;

  // Presses and releases of the registered global shortcuts go to
  // `listener`, on the main thread, with the accelerator as registered.
  virtual void deliver_shortcuts_to(std::function<void(const std::string&, ShortcutState)> listener) = 0;

  // The application's name, as notifications and dialogs name it; set
  // before either is shown (main thread).
  virtual void set_application_name(std::string name) = 0;

  // Test-only: runs `body` as the body of an async function in the page of
  // the window labelled `label` and answers the awaited result as JSON text
  // ("" when undefined), or fails with the error. The loop turns, with
  // `between` (the application's queue) run between turns, until the answer
  // or `limit`. Main thread.
  virtual Result<std::string> run_script_for_tests(const std::string& label, const std::string& body,
                                                   std::chrono::milliseconds limit,
                                                   const std::function<void()>& between) = 0;
  // Test-only: the window labelled `label` loads `url` once past the
  // navigation policy (which still holds for every other navigation).
  virtual Status load_for_tests(const std::string& label, const std::string& url) = 0;
  // Test-only: whether the window's view has developer extras (the
  // inspector) on.
  virtual Result<bool> developer_extras_for_tests(const std::string& label) = 0;
  // Test-only: turns the loop, with `between` run between turns, until
  // `done` answers true (true) or `limit` passes (false). Main thread.
  virtual bool run_until_for_tests(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                   const std::function<void()>& between) = 0;
  // Test-only: for each open dialog, its title followed by the texts it
  // shows (labels and entries). Any thread.
  virtual std::vector<std::vector<std::string>> open_dialogs_for_tests() = 0;
  // Test-only: answers every open dialog as cancelled. Any thread.
  virtual void cancel_dialogs_for_tests() = 0;
};

// The window module's one entry point, exported under kOpenDesktopSymbol:
// starts GTK on the X display named by DISPLAY, on the calling thread (it
// becomes the main thread), and answers the backend; fails with "no display"
// or "cannot open display …". Once per process.
using OpenDesktop = Result<std::shared_ptr<DesktopBackend>> (*)();
inline constexpr const char* kOpenDesktopSymbol = "tessivar_open_desktop";

// The window module's file name, and where the program finds it: in the
// folder of the running executable.
inline constexpr const char* kDesktopModuleName = "libtessivar-desktop-gtk.so";
Result<std::filesystem::path> desktop_module_beside_program();

// Loads the window module at `module` and answers its entry point; the
// module stays loaded for the life of the process. Fails with one line that
// says why (the dynamic loader's own words) when the file is missing, is no
// loadable library, needs a symbol the program does not provide, or lacks
// the entry point.
Result<OpenDesktop> load_desktop_module(const std::filesystem::path& module);

}  // namespace framework
