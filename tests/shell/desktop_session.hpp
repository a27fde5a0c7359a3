#pragma once
// The real shell on GTK and WebKitGTK inside the test process, on a private
// X server at GDK scale 2 (so physical pixels and GTK's units differ). GTK
// opens one display per process: the server, the backend and the
// application live as long as the test process, shared by every test of
// the process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "framework/desktop_backend.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"
#include "support/window_module.hpp"

namespace desktop_testing {

using namespace std::chrono_literals;

struct Session {
  // Wide enough for the main window whole at scale 2 (its least size is
  // 1024×700 points).
  testing_support::XServer server{"2560x1600x24"};
  std::shared_ptr<framework::DesktopBackend> backend;
  std::optional<framework::App> app;
  std::string why_not;
  // The sandbox launcher's answer when the application was built, and what
  // building it wrote on standard error.
  std::optional<Result<std::filesystem::path>> launcher;
  std::string build_stderr;

  Session() {
    if (!server.ready()) {
      why_not = server.why_not();
      return;
    }
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("GDK_SCALE", "2", 1);
    auto opened = testing_support::open_built_desktop();
    if (!opened) {
      why_not = "the desktop does not open: " + opened.error();
      return;
    }
    backend = *opened;
    auto ctx = shell::create_context();
    shell::install_route_assets(ctx);
    local_harness::set_sandbox_launcher_for_tests(std::filesystem::path(TESSIVAR_BINARY_DIR) / "tessivar-sandbox");
    launcher = local_harness::sandbox_launcher();
    testing::internal::CaptureStderr();
    auto built = shell::build_application(std::move(ctx), backend);
    build_stderr = testing::internal::GetCapturedStderr();
    std::fputs(build_stderr.c_str(), stderr);
    local_harness::set_sandbox_launcher_for_tests(std::nullopt);
    if (!built) {
      why_not = "the application does not build: " + built.error();
      return;
    }
    app.emplace(std::move(*built));
    app->start(shell::handle_run_event);
  }

  static Session& get() {
    static Session session;
    return session;
  }

  // The script's answer (JSON text) in the main window's page.
  std::string run(const std::string& body, std::chrono::milliseconds limit = 60s) {
    auto answer = backend->run_script_for_tests("main", body, limit, [this] { app->pump(); });
    return answer ? *answer : "error: " + answer.error();
  }

  // Waits until the main window's page at `href` has loaded; true when it
  // did. A script sent while the page is being replaced may never answer,
  // so each ask is short and asked again.
  bool wait_for_page(const std::string& href) {
    const std::string loaded = "return location.href == " + json::Value(href).dump() +
                               " && document.readyState == 'complete'";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(loaded, 3s) == "true") return true;
    }
    return false;
  }

  // What a call from the page answers: "ok <json>" or "error <text>".
  std::string call(const std::string& cmd, const std::string& args_js) {
    auto answer = json::parse(run("try { return 'ok ' + JSON.stringify(await tessivar.invoke(" +
                                  json::Value(cmd).dump() + ", " + args_js + ")); } catch (e) { return 'error ' + e; }"));
    return answer && answer->is_string() ? answer->as_string() : "no answer";
  }

  // Turns the loop (the application's queue too) until `done`, at most a
  // minute; true when it came.
  bool turn_until(const std::function<bool()>& done) {
    return backend->run_until_for_tests(done, 60s, [this] { app->pump(); });
  }

  // xdotool's answer on the session's display, without the trailing line
  // feed; "failed (<status>): ..." when it fails.
  std::string xdotool(const std::string& args) const {
    auto run = testing_support::sh("DISPLAY='" + server.display() + "' timeout 60 xdotool " + args + " 2>&1");
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return run.code == 0 ? out : "failed (" + std::to_string(run.code) + "): " + out;
  }
};

}  // namespace desktop_testing
