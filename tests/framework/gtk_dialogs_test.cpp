// The desktop backend's dialogs and notifications inside this test process,
// on a private X server: the real GTK dialogs, answered with xdotool as a
// user would (typing a path, pressing Return or Escape).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "framework/desktop_backend.hpp"
#include "support/fake_notification_server.hpp"
#include "support/private_servers.hpp"
#include "support/test_support.hpp"
#include "support/window_module.hpp"

namespace {

using namespace std::chrono_literals;
using framework::DialogKind;
using framework::DialogRequest;
using Answer = std::optional<std::vector<std::filesystem::path>>;
namespace fs = std::filesystem;

// A request with the fields these tests set; the rest as by default.
DialogRequest ask(DialogKind kind, std::string title, std::string message, bool directory, bool multiple,
                  std::optional<fs::path> default_path) {
  DialogRequest r;
  r.kind = kind;
  r.title = std::move(title);
  r.message = std::move(message);
  r.directory = directory;
  r.multiple = multiple;
  r.default_path = std::move(default_path);
  return r;
}

// GTK opens one display per process: the server and the backend live as long
// as the tests of this process.
struct Session {
  std::unique_ptr<testing_support::XServer> owned = std::make_unique<testing_support::XServer>();
  testing_support::XServer& server = *owned;
  std::shared_ptr<framework::DesktopBackend> backend;
  std::string why_not;

  Session() {
    if (!server.ready()) {
      why_not = server.why_not();
      return;
    }
    if (testing_support::sh("command -v xdotool").code != 0) {
      why_not = "xdotool is not installed";
      return;
    }
    ::setenv("DISPLAY", server.display().c_str(), 1);
    // The file chooser keeps its settings; here in memory, not the machine's.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    auto opened = testing_support::open_built_desktop();
    if (!opened) {
      why_not = "the desktop does not open: " + opened.error();
      return;
    }
    backend = *opened;
  }
  static Session*& started() {
    static Session* session = nullptr;
    return session;
  }
  // Asked from the tests' threads too: the session is noted once, as it is
  // made, not again on every call.
  static Session& get() {
    static Session& session = []() -> Session& {
      static Session made;
      started() = &made;
      return made;
    }();
    return session;
  }
};

// The test program ends with _exit, past static destructors: the X server is
// ended once the tests are done, or it would outlive the process.
struct EndTheXServer : testing::Environment {
  void TearDown() override {
    if (Session* session = Session::started()) session->owned.reset();
  }
};
[[maybe_unused]] testing::Environment* const kEndTheXServer = testing::AddGlobalTestEnvironment(new EndTheXServer);

struct GtkDialogs : testing::Test {
  void SetUp() override {
    if (!session().backend) GTEST_SKIP() << session().why_not;
  }
  static Session& session() { return Session::get(); }
  framework::DesktopBackend& backend() { return *session().backend; }

  // xdotool's answer on our display, without the trailing line feed.
  static std::string xdotool(const std::string& args) {
    auto run = testing_support::sh("DISPLAY='" + session().server.display() + "' timeout 60 xdotool " + args + " 2>&1");
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return run.code == 0 ? out : "failed (" + std::to_string(run.code) + "): " + out;
  }

  // What a user does once the dialog titled `title` is mapped: `keys`, one
  // xdotool command each, sent to it with the keyboard focus on it. Any
  // failure cancels the dialog so that no test waits for ever.
  struct User {
    std::thread thread;
    std::atomic<bool> finished = false;
    std::string failure;
    std::vector<std::vector<std::string>> seen;  // the open dialogs' texts once mapped
    ~User() {
      if (thread.joinable()) thread.join();
    }
  };
  void answer_as_user(User& user, const std::string& title, std::vector<std::string> keys) {
    user.thread = std::thread([this, &user, title, keys = std::move(keys)] {
      struct Finish {
        User& user;
        framework::DesktopBackend& backend;
        ~Finish() {
          user.finished = true;
          backend.wake_event_loop();
        }
      } finish{user, backend()};
      std::string id = xdotool("search --sync --onlyvisible --name '^" + title + "$'");
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        user.failure = "the dialog was not mapped: " + id;
        backend().cancel_dialogs_for_tests();
        return;
      }
      user.seen = backend().open_dialogs_for_tests();
      if (std::string out = xdotool("windowfocus --sync " + id); out.starts_with("failed")) {
        user.failure = "focus: " + out;
        backend().cancel_dialogs_for_tests();
        return;
      }
      for (const auto& key : keys) {
        std::string out = xdotool(key);
        if (out.starts_with("failed")) {
          user.failure = key + ": " + out;
          backend().cancel_dialogs_for_tests();
          return;
        }
      }
      // The answer closes the dialog; one still open says what it shows. The
      // chooser checks a typed path before it takes it: under load it may
      // not take the first Return, and the user presses the last key again.
      auto deadline = std::chrono::steady_clock::now() + 60s;
      auto again = std::chrono::steady_clock::now() + 5s;
      std::vector<std::vector<std::string>> open;
      while (!(open = backend().open_dialogs_for_tests()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        if (std::chrono::steady_clock::now() > again) {
          (void)xdotool(keys.back());
          again = std::chrono::steady_clock::now() + 5s;
        }
      }
      if (!open.empty()) {
        user.failure = "the dialog stayed open: " + testing::PrintToString(open);
        backend().cancel_dialogs_for_tests();
      }
    });
  }

  // Turns GTK's loop until the user is done (the user looks at the dialogs
  // through it).
  void wait_for(User& user) {
    backend().run_event_loop([&] { return !user.finished.load(); });
    user.thread.join();
  }

  // The dialog asked from another thread while this (GTK's) thread runs the
  // backend's loop, as the program's asynchronous commands do.
  Answer dialog_from_worker(const DialogRequest& request) {
    Answer answer;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      answer = backend().dialog(request);
      done = true;
      backend().wake_event_loop();
    });
    backend().run_event_loop([&] { return !done.load(); });
    worker.join();
    return answer;
  }
};

TEST_F(GtkDialogs, OpenOnTheMainThreadAnswersTheTypedPath) {
  fs::path dir = testing_support::make_temp_dir("open");
  testing_support::write_text(dir / "notes.txt", "x");
  User user;
  answer_as_user(user, "Pick a note",
                 {"key ctrl+l", "type --delay 30 '" + (dir / "notes.txt").string() + "'", "key Return"});
  DialogRequest request;
  request.kind = DialogKind::Open;
  request.title = "Pick a note";
  Answer answer = backend().dialog(request);  // nested: this is GTK's thread
  wait_for(user);
  ASSERT_EQ(user.failure, "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::vector<fs::path>{dir / "notes.txt"});
}

TEST_F(GtkDialogs, DialogsAskedFromAWorkerAnswerOnItsThread) {
  fs::path dir = testing_support::make_temp_dir("worker");
  fs::create_directories(dir / "history");
  struct Case {
    const char* name;
    DialogRequest request;
    std::vector<std::string> keys;
    Answer expected;
  };
  DialogRequest folder = ask(DialogKind::Open, "Choose a history folder", "", true, false, dir / "history");
  DialogRequest save = ask(DialogKind::Save, "Save the report", "", false, false, dir / "report.txt");
  const Case cases[] = {
      // The folder it starts in is the one chosen.
      {"folder", folder, {"key Return"}, std::vector<fs::path>{dir / "history"}},
      {"folder cancelled", folder, {"key Escape"}, std::nullopt},
      // Saving proposes the default name in the default folder.
      {"save", save, {"key Return"}, std::vector<fs::path>{dir / "report.txt"}},
      {"save cancelled", save, {"key Escape"}, std::nullopt},
  };
  for (const auto& c : cases) {
    User user;
    answer_as_user(user, c.request.title, c.keys);
    Answer answer = dialog_from_worker(c.request);
    wait_for(user);
    EXPECT_EQ(user.failure, "") << c.name;
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

TEST_F(GtkDialogs, AMessageShowsItsTextAndAnswersWhetherItWasAcknowledged) {
  DialogRequest request = ask(DialogKind::Message, "Tessivar", "The folder was granted.", false, false, std::nullopt);
  {
    User user;
    answer_as_user(user, "Tessivar", {"key Return"});
    Answer answer = backend().dialog(request);
    wait_for(user);
    ASSERT_EQ(user.failure, "");
    ASSERT_EQ(user.seen.size(), 1u);
    EXPECT_EQ(user.seen[0].front(), "Tessivar");
    EXPECT_NE(std::find(user.seen[0].begin(), user.seen[0].end(), "The folder was granted."), user.seen[0].end())
        << testing::PrintToString(user.seen[0]);
    EXPECT_EQ(answer, Answer(std::in_place));
  }
  {
    User user;
    answer_as_user(user, "Tessivar", {"key Escape"});
    Answer answer = backend().dialog(request);
    wait_for(user);
    ASSERT_EQ(user.failure, "");
    EXPECT_EQ(answer, std::nullopt);
  }
}

TEST_F(GtkDialogs, AMessageShowsItsKindAndButtonsAndAChooserItsFilters) {
  DialogRequest warning =
      ask(DialogKind::Message, "Delete the worktree", "Delete the worktree?", false, false, std::nullopt);
  warning.message_kind = framework::MessageKind::Warning;
  warning.cancel_button = true;
  warning.ok_label = "Delete_now";  // shown as written, not as a mnemonic
  warning.cancel_label = "Keep";
  DialogRequest error = ask(DialogKind::Message, "Failed", "The push failed.", false, false, std::nullopt);
  error.message_kind = framework::MessageKind::Error;
  // A filter shows the files of its extensions, in any case of them.
  fs::path dir = testing_support::make_temp_dir("filters");
  for (const char* name : {"shot.PNG", "photo.jpg", "notes.txt", "png"}) testing_support::write_text(dir / name, "x");
  DialogRequest open = ask(DialogKind::Open, "Pick a picture", "", false, false, dir);
  open.filters = {{"Images", {"png", "Jpg"}}, {"Everything", {"*"}}};

  struct Case {
    const DialogRequest& request;
    const char* key;
    std::vector<std::string> shown, not_shown;
    bool answered;
  };
  const Case cases[] = {
      // The OK button is the default; Escape is the cancelling one.
      {warning, "key Return", {"kind: warning", "Delete_now", "Keep"}, {}, true},
      {warning, "key Escape", {"kind: warning", "Delete_now", "Keep"}, {}, false},
      {error, "key Return", {"kind: error", "OK"}, {"Cancel"}, true},
      {open,
       "key Escape",
       {"filter: Images: photo.jpg shot.PNG", "filter: Everything: notes.txt photo.jpg png shot.PNG"},
       {},
       false},
  };
  for (const auto& c : cases) {
    User user;
    answer_as_user(user, c.request.title, {c.key});
    Answer answer = dialog_from_worker(c.request);
    wait_for(user);
    ASSERT_EQ(user.failure, "") << c.request.title << " " << c.key;
    ASSERT_EQ(user.seen.size(), 1u) << c.request.title;
    const auto& seen = user.seen[0];
    auto has = [&](const std::string& text) { return std::find(seen.begin(), seen.end(), text) != seen.end(); };
    for (const auto& text : c.shown) EXPECT_TRUE(has(text)) << text << " in " << testing::PrintToString(seen);
    for (const auto& text : c.not_shown) EXPECT_FALSE(has(text)) << text << " in " << testing::PrintToString(seen);
    EXPECT_EQ(answer.has_value(), c.answered) << c.request.title << " " << c.key;
  }
}

TEST_F(GtkDialogs, TheEndOfTheLoopCancelsAnOpenDialog) {
  DialogRequest request = ask(DialogKind::Open, "Never answered", "", false, false, std::nullopt);
  std::atomic<bool> mapped = false;
  std::thread watcher([&] {
    (void)xdotool("search --sync --onlyvisible --name '^Never answered$'");
    mapped = true;
    backend().wake_event_loop();
  });
  Answer answer = std::vector<fs::path>{};
  std::thread worker([&] { answer = backend().dialog(request); });
  // The loop ends once the dialog is up; the waiting caller is let go.
  backend().run_event_loop([&] { return !mapped.load(); });
  worker.join();
  watcher.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_TRUE(backend().open_dialogs_for_tests().empty());
}

TEST_F(GtkDialogs, NotificationsCarryTheApplicationsName) {
  testing_support::MessageBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  testing_support::FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  backend().set_application_name("Tessivar");
  ASSERT_TRUE(backend().notify("Standup in 3m", "Tap to start recording"));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Tessivar");
  EXPECT_EQ(calls[0].summary, "Standup in 3m");
  EXPECT_EQ(calls[0].body, "Tap to start recording");
}

}  // namespace
