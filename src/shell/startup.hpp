#pragma once
// Start-up: the generated context on a thread of its own, the dynamic-route
// resolver around the embedded assets, nine plugins, sixteen state objects,
// the hooks, then the event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/application.hpp"
#include "framework/backend.hpp"

namespace shell {

struct RunOptions {
  std::shared_ptr<framework::Backend> backend;
  std::vector<std::string> deep_links;  // addresses the program was opened with
  // Serve the headless IPC bridge on standard input and output; otherwise
  // only the backend's own loop runs.
  bool headless = true;
};

// Builds the generated context on a thread with an 8 MiB stack. A panic there
// ends the process with status 101 after one line from this thread.
framework::Context create_context();
// Replaces the context's asset provider by the dynamic-route resolver
// wrapped around it.
void install_route_assets(framework::Context& context);
// Registers the plugins, the state objects and the hooks and builds the
// application (the loop is not entered).
Result<framework::App> build_application(framework::Context context, std::shared_ptr<framework::Backend> backend,
                                         const std::vector<std::string>& deep_links = {});

// The whole start-up; ends the process when the loop ends.
[[noreturn]] void run(RunOptions options);

// Faults that only tests inject, to show what a failed start-up does: inside
// the context thread before the context is built, or on the main thread at
// the start of the setup hook.
enum class FaultStage { Context, Setup };
void set_fault_for_tests(FaultStage stage, std::function<void()> fault);
// Runs the fault of a stage, if a test set one.
void run_test_fault(FaultStage stage);

}  // namespace shell
