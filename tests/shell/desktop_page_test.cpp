// The real shell on GTK and WebKitGTK inside this test process (see
// desktop_session.hpp): the own pages as the main window shows them, scripts
// run in the page by the backend's test accessor.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "capture/perf.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "desktop_session.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

using desktop_testing::Session;

// The desktop's opener is a script of the test's, first on PATH while it
// lives: it records each address.
struct RecordingOpener {
  std::filesystem::path record;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  RecordingOpener() {
    auto bin = testing_support::make_temp_dir("opener");
    record = bin / "opened";
    testing_support::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  }
  ~RecordingOpener() { ::setenv("PATH", path.c_str(), 1); }

  std::string opened() const { return testing_support::read_text(record); }
  // Bounded: the opener runs as a child of its own.
  void wait_for(Session& s, size_t lines) const {
    for (int i = 0; i < 3000; ++i) {
      auto text = opened();
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return;
      s.run("await new Promise(r => setTimeout(r, 20)); return 1");
    }
  }
};

struct DesktopPage : testing::Test {
  void SetUp() override {
    if (!session().app) GTEST_SKIP() << session().why_not;
    // The page has loaded once its scripts ran.
    ASSERT_TRUE(session().wait_for_page("app://localhost/index.html")) << session().run("return location.href");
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
  // No inspector.
  auto extras = s.backend->developer_extras_for_tests("main");
  ASSERT_TRUE(extras) << extras.error();
  EXPECT_FALSE(*extras);
}

TEST_F(DesktopPage, PagesInvokeCommandsAndHearTheAnswers) {
  auto& s = session();
  perf::mark("page-test");
  auto marks = json::parse(s.run("return await tessivar.invoke('perf_boot_marks', {})"));
  ASSERT_TRUE(marks && marks->is_array()) << marks.error();
  EXPECT_EQ(marks->as_array().size(), perf::boot_marks_json().as_array().size());
  EXPECT_NE(marks->dump().find("\"page-test\""), std::string::npos) << marks->dump();
  // Refusals carry the dispatcher's and the access control's texts.
  const std::pair<std::string, std::string> rejected[] = {
      {"nope", "Command nope not found"},
      {"dock_set_badge",
       "invalid args `count` for command `dock_set_badge`: command dock_set_badge missing required key count"},
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
  };
  for (const auto& [cmd, error] : rejected)
    EXPECT_EQ(s.call(cmd, cmd == "plugin:window|set_title" ? "{title: 'x'}" : "{}"), "error " + error);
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

TEST_F(DesktopPage, AddressesOffTheOwnOriginGoToTheOpenerOrNowhere) {
  auto& s = session();
  RecordingOpener opener;
  auto follow = [&](const std::string& href, size_t lines) {
    s.run("const a = document.createElement('a'); a.href = '" + href +
          "'; document.body.appendChild(a); a.click(); a.remove(); return 1");
    opener.wait_for(s, lines);
  };
  follow("file:///etc/passwd", 0);
  follow("https://example.test/", 1);
  follow("https://example.test/a?b=1", 2);
  follow("mailto:someone@example.test", 3);
  EXPECT_EQ(opener.opened(), "https://example.test/\nhttps://example.test/a?b=1\nmailto:someone@example.test\n");
  // The window stays on its page, and the page is the same document.
  EXPECT_EQ(s.run("return location.href"), "\"app://localhost/index.html\"");
}

// A page from elsewhere (a loopback server) in the main window: it has the
// bridge, but the access control judges its calls by the address the view
// committed, not by anything the message says.
TEST_F(DesktopPage, ARemotePageIsRefusedByTheAccessControl) {
  auto& s = session();
  // From the own page the same calls pass.
  EXPECT_TRUE(s.call("list_tasks", "{}").starts_with("ok ")) << s.call("list_tasks", "{}");
  EXPECT_TRUE(s.call("plugin:window|title", "{}").starts_with("ok ")) << s.call("plugin:window|title", "{}");

  testing_support::HttpTestServer server([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .headers = {{"Content-Type", "text/html"}},
        .body = "<!doctype html><title>remote</title><body>remote</body>"};
  });
  const std::string remote = server.origin() + "/";
  ASSERT_TRUE(s.backend->load_for_tests("main", remote));
  ASSERT_TRUE(s.wait_for_page(remote)) << s.run("return location.href");
  EXPECT_EQ(s.run("return typeof window.tessivar"), "\"object\"");
  for (const std::string cmd : {"list_tasks", "plugin:window|title"})
    EXPECT_EQ(s.call(cmd, "{}"), "error Command " + cmd + " not allowed by ACL");
  // A message naming the own origin changes nothing.
  EXPECT_EQ(s.run("return JSON.parse(await window.webkit.messageHandlers.tessivar.postMessage(JSON.stringify("
                  "{cmd: 'list_tasks', args: {}, url: 'app://localhost/index.html'}))).error"),
            "\"Command list_tasks not allowed by ACL\"");
  {
    // The test's load was let through once: the page's own navigation off
    // the own origin is refused and goes to the opener.
    RecordingOpener opener;
    s.run("location.href = " + json::Value(server.origin() + "/next").dump() + "; return 1");
    opener.wait_for(s, 1);
    EXPECT_EQ(opener.opened(), server.origin() + "/next\n");
    EXPECT_EQ(s.run("return location.href"), json::Value(remote).dump());
  }
  ASSERT_TRUE(s.backend->load_for_tests("main", "app://localhost/index.html"));
  ASSERT_TRUE(s.wait_for_page("app://localhost/index.html")) << s.run("return location.href");
  EXPECT_EQ(s.call("plugin:window|title", "{}").substr(0, 3), "ok ");
}

// Web content is confined where the sandbox launcher's probe says it can
// be; else it runs without, and one line says why.
TEST_F(DesktopPage, WebContentIsConfinedWhereTheLauncherCanConfine) {
  auto& s = session();
  const std::string off_line = "[window] web content runs without a sandbox: ";
  ASSERT_TRUE(s.launcher.has_value());
  EXPECT_EQ(s.run("return document.documentElement.dataset.shell"), "\"desktop\"");
  if (*s.launcher) {
    EXPECT_TRUE(s.backend->web_processes_confined());
    EXPECT_EQ(s.build_stderr.find(off_line), std::string::npos) << s.build_stderr;
    EXPECT_GE(testing_support::confined_web_processes(::getpid()), 1u);
  } else {
    EXPECT_FALSE(s.backend->web_processes_confined());
    EXPECT_NE(s.build_stderr.find(off_line + s.launcher->error() + "\n"), std::string::npos) << s.build_stderr;
    EXPECT_EQ(testing_support::confined_web_processes(::getpid()), 0u);
  }
  // The web view keeps its data and cache in folders named after the
  // program name GLib holds, which agents' profiles deny whatever the
  // binary was started as (here the test program).
  void* glib = ::dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(glib, nullptr);
  auto prgname = reinterpret_cast<const char* (*)()>(::dlsym(glib, "g_get_prgname"));
  ASSERT_NE(prgname, nullptr);
  EXPECT_STREQ(prgname(), files::kProgramName);
  ::dlclose(glib);
}

// The global shortcut, pressed on the display, reaches the page's listener.
TEST_F(DesktopPage, CtrlShiftBReachesAPageListener) {
  auto& s = session();
  if (testing_support::sh("command -v xdotool").code != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_EQ(s.run("window.searched = new Promise(r => tessivar.listen('brain:search-requested', r)); return 1"), "1");
  auto key = testing_support::sh("DISPLAY='" + s.server.display() + "' timeout 60 xdotool key ctrl+shift+b 2>&1");
  ASSERT_EQ(key.code, 0) << key.out;
  EXPECT_EQ(s.run("const e = await window.searched; return [e.event, e.payload]"),
            R"(["brain:search-requested",null])");
}

}  // namespace
