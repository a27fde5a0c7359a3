/*
 * Carries an exception that escapes a thread's body to a report: run_catching catches it at the
 * thread's entry and passes its text to report_panic, which calls the shared hook and then writes
 * the line.
 */
#include "core/panic.hpp"

#include <mutex>

#include "core/diag.hpp"

namespace core {
namespace {
std::mutex hook_mutex;
// Built on first use, so a hook can be set during static initialization.
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}
}  // namespace

void panic(std::string message) { throw Panic(std::move(message)); }

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

void report_panic(std::string_view thread, std::string_view message) {
  PanicHook hook;
  {
    // Copied under the lock but called after it is released: a hook that itself calls
    // set_panic_hook would otherwise deadlock.
    std::lock_guard lock(hook_mutex);
    hook = hook_slot();
  }
  if (hook) hook(thread, message);
  diag::raw_line("thread '" + std::string(thread) + "' panicked: " + std::string(message));
}

bool run_catching(std::string_view thread, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const Panic& p) {
    report_panic(thread, p.message());
  } catch (const std::exception& e) {
    report_panic(thread, e.what());
  } catch (...) {
    report_panic(thread, "unknown exception");
  }
  return false;
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    run_catching(name.empty() ? "<unnamed>" : name, body);
  });
}

}  // namespace core
