// The real shell on GTK and WebKitGTK inside this test process, on a private
// X server: the own pages as the main window shows them, scripts run in the
// page by the backend's test accessor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "capture/perf.hpp"
#include "core/json.hpp"
#include "framework/gtk_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"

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

TEST_F(DesktopPage, PagesInvokeCommandsAndHearTheAnswers) {
  auto& s = session();
  perf::mark("page-test");
  auto marks = json::parse(s.run("return await tessivar.invoke('perf_boot_marks', {})"));
  ASSERT_TRUE(marks && marks->is_array()) << marks.error();
  EXPECT_EQ(marks->as_array().size(), perf::boot_marks_json().as_array().size());
  EXPECT_NE(marks->dump().find("\"page-test\""), std::string::npos) << marks->dump();
  EXPECT_EQ(s.run("try { await tessivar.invoke('nope', {}); return 'resolved'; } catch (e) { return e; }"),
            "\"Command nope not found\"");
  // A message that is not our request is refused by the strict reader.
  const std::pair<std::string, std::string> refused[] = {
      {"'{\"cmd\": \"nope\",}'", "invalid request: "},
      {"'[\"perf_boot_marks\"]'", "invalid request: not a JSON object"},
      {"JSON.stringify({cmd: 1})", "invalid request: `cmd` must be a string"},
      {"JSON.stringify({cmd: 'perf_boot_marks', args: []})", "invalid request: `args` must be an object"},
      {"{cmd: 'perf_boot_marks'}", "invalid request: not a JSON text"},
  };
  for (const auto& [message, error] : refused) {
    auto answer = json::parse(
        s.run("return JSON.parse(await window.webkit.messageHandlers.tessivar.postMessage(" + message + ")).error"));
    ASSERT_TRUE(answer && answer->is_string()) << message;
    EXPECT_TRUE(answer->as_string().starts_with(error)) << message << ": " << answer->as_string();
  }
}

TEST_F(DesktopPage, EmittedPayloadsReachListenersIntact) {
  auto& s = session();
  ASSERT_EQ(s.run("window.heard = new Promise(r => tessivar.listen('test:payload', e => r(e))); return 1"), "1");
  json::Value payload = json::obj({{"text", "</script><script>document.title='x'</script>\u2028\u2029 \"double\" "
                                            "'single' back\\slash \\\" ${x} `tick` \xF0\x9F\x99\x82"},
                                   {"n", 1}});
  ASSERT_TRUE(s.app->handle().emit("test:payload", payload));
  auto heard = json::parse(s.run("return await window.heard"));
  ASSERT_TRUE(heard) << heard.error();
  const json::Value* event = heard->find("event");
  const json::Value* text = heard->find("payload") ? heard->find("payload")->find("text") : nullptr;
  ASSERT_TRUE(event && text) << heard->dump();
  EXPECT_EQ(event->as_string(), "test:payload");
  EXPECT_EQ(text->as_string(), payload.find("text")->as_string());
  EXPECT_EQ(s.run("return document.title"), "\"Tessivar\"");
}

// The desktop's opener is a script of the test's: it records each address.
TEST_F(DesktopPage, AddressesOffTheOwnOriginGoToTheOpenerOrNowhere) {
  auto& s = session();
  auto bin = testing_support::make_temp_dir("opener");
  auto record = bin / "opened";
  testing_support::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto follow = [&](const std::string& href, size_t lines) {
    s.run("const a = document.createElement('a'); a.href = '" + href +
          "'; document.body.appendChild(a); a.click(); a.remove(); return 1");
    // Bounded: the opener runs as a child of its own.
    for (int i = 0; i < 3000; ++i) {
      auto text = testing_support::read_text(record);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      s.run("await new Promise(r => setTimeout(r, 20)); return 1");
    }
  };
  follow("file:///etc/passwd", 0);
  follow("https://example.test/a?b=1", 1);
  follow("mailto:someone@example.test", 2);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(testing_support::read_text(record), "https://example.test/a?b=1\nmailto:someone@example.test\n");
  // The window stays on its page.
  EXPECT_EQ(s.run("return location.href"), "\"app://localhost/index.html\"");
}

}  // namespace
