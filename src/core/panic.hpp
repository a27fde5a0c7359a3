#pragma once
// A programming error is a panic: it unwinds to the thread's entry, where it
// is reported and written to standard error with the thread's name.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace core {

class Panic final : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

// Called with the thread name and message of every caught panic, before the
// line on standard error. The crash reporter installs itself here.
using PanicHook = std::function<void(std::string_view thread, std::string_view message)>;
void set_panic_hook(PanicHook hook);

// Reports a caught panic: the hook, then "thread '{name}' panicked: {message}".
void report_panic(std::string_view thread, std::string_view message);

// Runs `body`, catching a panic (or any other escaping exception, which is
// treated the same way). Answers false when the body panicked.
bool run_catching(std::string_view thread, const std::function<void()>& body);

// A thread whose body runs under run_catching. Detached threads are the norm
// for supervisors; joinable ones are returned so the caller can choose.
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace core
