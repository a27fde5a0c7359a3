// The real shell on GTK and WebKitGTK inside this test process, on a private
// X server: the own pages as the main window shows them, scripts run in the
// page by the backend's test accessor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "framework/gtk_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/private_servers.hpp"

namespace {

using namespace std::chrono_literals;

// GTK opens one display per process: the server, the backend and the
// application live as long as the test process.
struct Session {
  testing_support::XServer server;
  std::shared_ptr<framework::GtkBackend> backend;
  std::optional<framework::App> app;
  std::string why_not;

  Session() {
    if (!server.ready()) {
      why_not = server.why_not();
      return;
    }
    ::setenv("DISPLAY", server.display().c_str(), 1);
    auto opened = framework::GtkBackend::open();
    if (!opened) {
      why_not = "the display does not open: " + opened.error();
      return;
    }
    backend = *opened;
    auto ctx = shell::create_context();
    shell::install_route_assets(ctx);
    auto built = shell::build_application(std::move(ctx), backend);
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
  std::string run(const std::string& body) {
    auto answer = backend->run_script_for_tests("main", body, 60s, [this] { app->pump(); });
    return answer ? *answer : "error: " + answer.error();
  }
};

struct DesktopPage : testing::Test {
  void SetUp() override {
    if (!session().app) GTEST_SKIP() << session().why_not;
    // The page has loaded once its scripts ran.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::string loaded = "return location.href.startsWith('app:') && document.readyState == 'complete'";
    while (std::chrono::steady_clock::now() < deadline && session().run(loaded) != "true") {
    }
    ASSERT_EQ(session().run(loaded), "true") << session().run("return location.href");
  }
  static Session& session() { return Session::get(); }
};

TEST_F(DesktopPage, TheMainWindowShowsTheOwnIndexUnderItsPolicy) {
  auto& s = session();
  EXPECT_EQ(s.run("return location.href"), "\"app://localhost/index.html\"");
  // The nonce script ran; app.js loaded.
  EXPECT_EQ(s.run("return document.documentElement.dataset.shell"), "\"desktop\"");
  EXPECT_EQ(s.run("return [...document.scripts].map(x => x.src).filter(x => x.endsWith('/_assets/app.js')).length"),
            "1");
  // The page's policy lets app.js load from the own origin (resource timing
  // does not list this scheme, so the same script is loaded once more).
  EXPECT_EQ(s.run("const x = document.createElement('script'); x.src = '/_assets/app.js';"
                  "const r = new Promise(done => { x.onload = () => done('loaded'); x.onerror = () => done('refused'); });"
                  "document.head.appendChild(x); return await r;"),
            "\"loaded\"");
  // An inline script without the nonce does not run.
  EXPECT_EQ(s.run("const x = document.createElement('script');"
                  "x.textContent = 'document.documentElement.dataset.inline = \"ran\"';"
                  "document.body.appendChild(x);"
                  "await new Promise(r => setTimeout(r, 50));"
                  "return document.documentElement.dataset.inline ?? 'blocked'"),
            "\"blocked\"");
  // Strings are not code.
  EXPECT_EQ(s.run("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
  // A secure context, as https would be.
  EXPECT_EQ(s.run("return window.isSecureContext"), "true");
}

}  // namespace
