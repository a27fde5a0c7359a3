/*
 * Drives the application framework without a desktop: a ModelBackend stands in for windows,
 * monitors, URL opening and notifications, and can be told to fail its next named operation. Tests
 * fill a Builder, hand it to a Harness that builds the App, then call start themselves and pump
 * the loop wherever work is queued before they look at results. The bridge tests feed JSON request
 * lines either straight into the App or through a pipe read by a RequestReader on its own thread.
 * The plugin tests call handlers directly and check what reaches the data folder or the backend.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/os.hpp"

#include "framework/application.hpp"
#include "framework/bridge.hpp"
#include "framework/model_backend.hpp"
#include "framework/plugins.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace framework;
namespace fs = std::filesystem;

// Builds an App around one hidden window, "main", and records what is emitted. The constructor
// does not call start, so a test can still set up monitors, failures or handlers first.
struct Harness {
  // Shared with the App, so a test can inject failures or read what was recorded after the build.
  std::shared_ptr<ModelBackend> backend = std::make_shared<ModelBackend>();
  // Empty until the constructor body has a built App to move in; App is not made in the
  // initializer list.
  std::optional<App> app;
  std::vector<std::pair<std::string, json::Value>> events;

  // The event listener holds `this`: a harness never moves.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  explicit Harness(Builder builder = Builder(), std::shared_ptr<const CommandAuthority> authority = nullptr) {
    Context ctx;
    WindowSettings main;
    main.label = "main";
    main.visible = false;
    main.inner_size = {1400, 900};
    // ConfiguredWindowsExistHiddenBeforeSetupRuns relies on this minimum: a request for 10 x 10
    // must end at 1024 x 700.
    main.min_inner_size = LogicalSize{1024, 700};
    ctx.config.windows = {main};
    ctx.config.identifier = "com.tessivar.desktop";
    ctx.authority = std::move(authority);
    auto built = builder.build(std::move(ctx), backend);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app.emplace(std::move(*built));
    app->handle().add_event_listener(
        [this](std::string_view e, const json::Value& p) { events.emplace_back(std::string(e), p); });
  }
};

TEST(App, StateRegistryByType) {
  struct A {
    int v = 7;
  };
  struct B {};
  Builder b;
  b.manage(std::make_shared<A>());
  // The type is the key: a second, distinct object of type A still panics instead of replacing the
  // first.
  EXPECT_THROW(b.manage(std::make_shared<A>()), core::Panic);
  Harness h(std::move(b));
  EXPECT_EQ(h.app->handle().state<A>().v, 7);
  // The two lookups differ on a type that was not managed: try_state gives null, state panics.
  EXPECT_EQ(h.app->handle().try_state<B>(), nullptr);
  EXPECT_THROW(h.app->handle().state<B>(), core::Panic);
}

TEST(App, ConfiguredWindowsExistHiddenBeforeSetupRuns) {
  Builder b;
  bool seen_hidden = false;
  // Setup runs within start, so the flag it sets can be checked as soon as start returns. It must
  // find the window already made and not yet visible.
  b.setup([&](const AppHandle& app) -> Status {
    auto main = app.get_window("main");
    seen_hidden = main && !main->is_visible();
    return {};
  });
  Harness h(std::move(b));
  h.app->start(nullptr);
  EXPECT_TRUE(seen_hidden);
  auto main = h.app->handle().get_window("main");
  // A size under the minimum is not an error: the call succeeds and the size is raised.
  ASSERT_TRUE(main->set_size({10, 10}));
  EXPECT_EQ(main->inner_size(), (LogicalSize{1024, 700}));  // never below the minimum
}

TEST(App, FailingSetupIsFatal) {
  Builder b;
  b.setup([](const AppHandle&) -> Status { return fail("no"); });
  Harness h(std::move(b));
  // Building the Harness has to succeed first; the error that setup returned surfaces as a panic
  // from start.
  EXPECT_THROW(h.app->start(nullptr), core::Panic);
}

TEST(App, UnknownOwnCommandIsRefusedByTheFramework) {
  Builder b;
  int seen = 0;
  // Counts the call, then returns false to say the command was not taken. The responder is left
  // unused, so the answer must come from the framework.
  b.invoke_handler([&](const AppHandle&, Invocation) { return ++seen, false; });
  Harness h(std::move(b));
  h.app->start(nullptr);
  // Two layers keep "no answer yet" apart from "answered with an error".
  std::optional<Result<json::Value>> answer;
  Invocation inv;
  inv.command = "nope";
  inv.responder = Responder([&](Result<json::Value> r) { answer = std::move(r); });
  h.app->deliver_ipc(std::move(inv));
  h.app->pump();
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Command nope not found");
}

TEST(App, ExitRequestRecordsStatusAndRunEvents) {
  std::vector<RunEventKind> kinds;
  Harness h;
  h.app->start([&](const AppHandle&, const RunEvent& e) { kinds.push_back(e.kind); });
  h.app->handle().exit(0);
  // The exit status is awaited by pumping, with five seconds as the bound so that a lost exit
  // request fails the test instead of hanging it.
  EXPECT_TRUE(h.app->pump_until([&] { return h.app->exit_status().has_value(); }, 5s));
  EXPECT_EQ(*h.app->exit_status(), 0);
  EXPECT_EQ(kinds, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested}));
}

TEST(App, EventsReachEveryListenerAndFailuresAreInjectable) {
  Harness h;
  ASSERT_TRUE(h.app->handle().emit("x:y", json::obj({{"a", 1}})));
  // The key is "emit:" plus the event name. The failure hits the next emit, which must then not
  // reach the listener, so one event stays recorded out of two calls. No pump runs in between:
  // listeners are called before emit returns.
  h.backend->fail_next("emit:x:y", "emit failed");
  EXPECT_FALSE(h.app->handle().emit("x:y"));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "x:y");
}

TEST(Bridge, RequestLinesBecomeInvocationsAndBadLinesAnswerErrors) {
  Builder b;
  // Echoes what the bridge parsed, so the answers show the defaults it filled in.
  b.invoke_handler([](const AppHandle&, Invocation inv) {
    inv.responder.resolve(json::obj({{"cmd", inv.command}, {"window", inv.window_label}, {"args", inv.args}}));
    return true;
  });
  Harness h(std::move(b));
  h.app->start(nullptr);
  std::vector<std::string> out;
  auto write = [&](const json::Value& v) { out.push_back(v.dump()); };
  deliver_bridge_line(*h.app, R"({"id":1,"cmd":"list_tasks","args":{"x":1}})", write);
  deliver_bridge_line(*h.app, R"({"id":"two","cmd":"task_status","window":"capture"})", write);
  deliver_bridge_line(*h.app, R"(not json)", write);
  deliver_bridge_line(*h.app, R"({"id":3,"cmd":5})", write);
  deliver_bridge_line(*h.app, R"({"id":4,"cmd":"x","args":[1]})", write);
  h.app->pump();
  ASSERT_EQ(out.size(), 5u);
  // The three refusals come ahead of the two good requests that were sent first, since those are
  // answered when the loop is pumped. A line that is not JSON has no id to return, hence null; the
  // other two keep theirs.
  EXPECT_EQ(out[0], R"({"id":null,"error":"invalid request: expected ident at line 1 column 2"})");
  EXPECT_EQ(out[1], R"({"id":3,"error":"invalid request: `cmd` must be a string"})");
  EXPECT_EQ(out[2], R"({"id":4,"error":"invalid request: `args` must be an object"})");
  // Without a "window" the request goes to "main"; without "args", as in the next answer, the
  // handler gets an empty object.
  EXPECT_EQ(out[3], R"({"id":1,"ok":{"cmd":"list_tasks","window":"main","args":{"x":1}}})");
  EXPECT_EQ(out[4], R"({"id":"two","ok":{"cmd":"task_status","window":"capture","args":{}}})");
}

// A caller matches its answer by the id it wrote: an id no 64-bit integer or
// double holds as written comes back byte for byte, on answers, errors and
// injections alike, while numbers in the arguments are read as numbers.
TEST(Bridge, IdsComeBackAsTheyWereWritten) {
  Builder b;
  b.invoke_handler([](const AppHandle&, Invocation inv) {
    inv.responder.resolve(inv.args);
    return true;
  });
  Harness h(std::move(b));
  h.app->start(nullptr);
  std::vector<std::string> out;
  auto write = [&](const json::Value& v) { out.push_back(v.dump()); };
  // These ids would change if read as numbers and printed again: 1.50 would come back as 1.5, 1e2
  // as 100.0, and the first two lie outside the 64-bit integers. The last four mix in a negative
  // zero and ordinary values.
  const std::vector<std::string> ids = {
      "123456789012345678901234567890", "-18446744073709551617", "1e2", "1.50", "-0", "7", "-7", "0.5"};
  for (const std::string& id : ids) {
    deliver_bridge_line(*h.app, R"({"id":)" + id + R"(,"cmd":"list_tasks","args":{"n":1.50,"big":1e2}})", write);
    deliver_bridge_line(*h.app, R"({"id":)" + id + R"(,"cmd":5})", write);
    deliver_bridge_line(*h.app, R"({"id":)" + id + R"(,"inject":"reopen"})", write);
  }
  h.app->pump();
  // Three lines are sent per id, a call, a refused request and an injection, so eight ids give 24
  // answers.
  ASSERT_EQ(out.size(), 3 * ids.size());
  std::vector<std::string> expected;
  for (const std::string& id : ids) {
    expected.push_back(R"({"id":)" + id + R"(,"error":"invalid request: `cmd` must be a string"})");
    expected.push_back(R"({"id":)" + id + R"(,"ok":null})");
  }
  // The same spellings inside the arguments are normalized, which shows that the exact text is
  // kept for the id alone.
  for (const std::string& id : ids) expected.push_back(R"({"id":)" + id + R"(,"ok":{"n":1.5,"big":100.0}})");
  std::vector<std::string> sorted = out;
  // The kinds of answer need not arrive in the order of the lines, so both lists are sorted and
  // compared as multisets; a lost or doubled answer still shows.
  std::ranges::sort(sorted);
  std::ranges::sort(expected);
  EXPECT_EQ(sorted, expected);
}

TEST(Bridge, FocusInjectionsReachTheWindowAndItsOwnHandlers) {
  Harness h;
  h.app->start(nullptr);
  auto main = h.app->handle().get_window("main");
  // Focus has to be held first, or the injected loss would change nothing.
  ASSERT_TRUE(main->set_focus());
  std::vector<bool> seen;  // focus states the window's handler saw
  main->on_event([&](Window& w, const WindowEvent& e) {
    // Gives true only if the event and the window's record agree, so the record must be updated
    // before the handlers run.
    if (e.kind == WindowEvent::Kind::Focused) seen.push_back(e.focused && w.is_focused());
  });
  std::vector<std::string> out;
  auto write = [&](const json::Value& v) { out.push_back(v.dump()); };
  deliver_bridge_line(*h.app, R"({"id":1,"inject":"focus-lost"})", write);
  h.app->pump();
  EXPECT_FALSE(main->is_focused());
  deliver_bridge_line(*h.app, R"({"id":2,"inject":"focus-gained","window":"main"})", write);
  // An unknown window label is still answered with ok, and the handler on "main" must not hear of
  // it: two states are seen for three injections.
  deliver_bridge_line(*h.app, R"({"id":3,"inject":"focus-lost","window":"nowhere"})", write);
  h.app->pump();
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(out, (std::vector<std::string>{R"({"id":1,"ok":null})", R"({"id":2,"ok":null})", R"({"id":3,"ok":null})"}));
}

// The request reader over a pipe: a writer thread feeds it while the test
// answers the calls it delivers.
struct ReaderRun {
  // Guards the three vectors below, which the reader's callbacks fill while the test thread looks
  // at them. Tests read them without the lock only after finish has joined the threads.
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::vector<RequestReader::Write> answer_to;  // one per delivered call
  std::vector<std::string> written;
  // Length of the prefix of answer_to that has been answered already, so no call is answered
  // twice.
  size_t answered = 0;
  std::atomic<bool> finished{false};
  std::optional<RequestReader> reader;
  int fds[2] = {-1, -1};
  std::thread feeder, reading;

  ReaderRun(RequestReader::Limits limits, std::string input) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Both callbacks take the mutex, so nothing may call a stored Write while holding it.
    reader.emplace(
        limits,
        [this](std::string_view line, const RequestReader::Write& write) {
          std::lock_guard lock(mutex);
          delivered.emplace_back(line);
          answer_to.push_back(write);
        },
        [this](const json::Value& v) {
          std::lock_guard lock(mutex);
          written.push_back(v.dump());
        });
    // A pipe holds a limited amount, so writing megabytes from the test thread would block before
    // anyone could answer. Closing the write end afterwards gives the reader its end of input.
    feeder = std::thread([this, input = std::move(input)] {
      (void)core::write_all(fds[1], input.data(), input.size());
      ::close(fds[1]);
    });
    // The flag is set once run has returned; finish polls it to know when to stop answering.
    reading = std::thread([this] {
      reader->run(fds[0], 30s);
      finished = true;
    });
  }
  size_t delivered_count() {
    std::lock_guard lock(mutex);
    return delivered.size();
  }
  size_t written_count() {
    std::lock_guard lock(mutex);
    return written.size();
  }
  // Answers every call delivered so far that has no answer yet; answers how
  // many calls have been answered in all.
  size_t answer_all() {
    // The pending answers are copied out under the lock and called after it is released: a Write
    // ends in the callback that locks the same mutex, which is not recursive, so calling it inside
    // would deadlock.
    std::vector<RequestReader::Write> due;
    size_t total;
    {
      std::lock_guard lock(mutex);
      due.assign(answer_to.begin() + static_cast<std::ptrdiff_t>(answered), answer_to.end());
      total = answered = answer_to.size();
    }
    // Sends the same body whichever call is answered, so the id in these answers is 1 even for the
    // call with id 2.
    for (auto& w : due) w(json::obj({{"id", 1}, {"ok", nullptr}}));
    return total;
  }
  // Keeps answering until run returns, because a reader paused at its bound makes no progress
  // without answers. The joinable checks let the destructor call it again after a test has.
  void finish() {
    if (feeder.joinable()) feeder.join();
    while (!finished) {
      answer_all();
      std::this_thread::sleep_for(10ms);
    }
    if (reading.joinable()) reading.join();
  }
  // Both threads are joined before the read end is closed, so run cannot be left reading a closed
  // or reused descriptor.
  ~ReaderRun() {
    finish();
    ::close(fds[0]);
  }
};

// Polls for about 30 seconds, 3000 rounds of 10 ms, then asks once more so that a condition met
// during the last sleep counts. The condition is evaluated many times and should have no side
// effects.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(Bridge, ARequestLineOverTheLimitIsAnsweredAndDroppedAsItArrives) {
  const size_t limit = 1000;
  // Delivered are id 1, id 2 without its carriage return, and the 1000 y, which sit exactly on the
  // limit. Refused are the 5,000,000 x, the 1001 z, and the 3000 w that end with the input instead
  // of a newline. The empty line and the blank one count as neither, which leaves three of each.
  std::string input = "{\"id\":1}\n" + std::string(5'000'000, 'x') + "\n{\"id\":2}\r\n" + std::string(limit, 'y') +
                      "\n" + std::string(limit + 1, 'z') + "\n\n  \n" + std::string(3 * limit, 'w');
  ReaderRun run({.max_line = limit, .max_waiting = 1024}, std::move(input));
  // Nothing is answered before this holds, which fixes the order checked below: three refusals,
  // then the three answers that finish sends.
  ASSERT_TRUE(eventually([&] { return run.delivered_count() == 3 && run.written_count() == 3; }));
  run.finish();
  EXPECT_EQ(run.delivered, (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}", std::string(limit, 'y')}));
  const std::string too_large = R"({"id":null,"error":"request too large"})";
  const std::string answer = R"({"id":1,"ok":null})";
  EXPECT_EQ(run.written, (std::vector<std::string>{too_large, too_large, too_large, answer, answer, answer}));
  // Never more of a line than the limit was held.
  EXPECT_LE(run.reader->peak_line_bytes(), limit);
}

TEST(Bridge, ReadingPausesWhileTooManyCallsWait) {
  std::string input;
  for (int i = 0; i < 100; ++i) input += "{\"id\":" + std::to_string(i) + "}\n";
  ReaderRun run({.max_line = 1024, .max_waiting = 8}, std::move(input));
  // With max_waiting at 8 the ninth call still gets through; the tenth has to wait for an answer.
  ASSERT_TRUE(eventually([&] { return run.delivered_count() == 9; }));
  // Gives a reader that ignores the bound time to show it; the count alone could be caught at 9 on
  // its way up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.delivered_count(), 9u) << "delivered past the bound while nothing was answered";
  // Answers let it go on, never more than the bound ahead.
  for (size_t answered = 0; answered < 100;) {
    // Answered runs 9, 18, 27 up to 99 and then 100, and deliveries follow nine ahead until
    // min(100, answered + 9) stops them at the last line.
    answered = run.answer_all();
    ASSERT_TRUE(eventually([&] { return run.delivered_count() == std::min<size_t>(100, answered + 9); }))
        << run.delivered_count() << " delivered, " << answered << " answered";
  }
  run.finish();
  EXPECT_EQ(run.delivered.back(), "{\"id\":99}");
}

TEST(Plugins, StoreFileIsPrivateAndConfinedToTheDataFolder) {
  Harness h;
  StorePlugin store;
  auto app = h.app->handle();
  Scope none;
  // The result has two layers: the outer one is set even for a refused request, and the inner one
  // holds the value or the error. Hence the tests check both before using the value.
  auto set = store.handle(app, "set", json::obj({{"path", "tessivar-desktop.json"}, {"key", "k"}, {"value", 3}}), none);
  ASSERT_TRUE(set && *set);
  auto saved = store.handle(app, "save", json::obj({{"path", "tessivar-desktop.json"}}), none);
  ASSERT_TRUE(saved && *saved) << saved->error();
  auto path = *app.app_data_dir() / "tessivar-desktop.json";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits, which must be read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto escape = store.handle(app, "get", json::obj({{"path", "../escape.json"}, {"key", "k"}}), none);
  ASSERT_TRUE(escape);
  EXPECT_FALSE(*escape);
  // The store can be named by "rid" as well as "path". The answer pairs the value with whether the
  // key was found: [3,true] here, [null,false] for a missing one.
  auto got = store.handle(app, "get", json::obj({{"rid", "tessivar-desktop.json"}, {"key", "k"}}), none);
  EXPECT_EQ((*got)->dump(), "[3,true]");

  // The program's own files are not stores, so pages can neither read nor
  // replace them.
  testing_support::write_text(*app.app_data_dir() / "file-io-grants.json", R"({"directories":["/x"]})");
  // Takes names that must not be used as stores. The other three names in the loop are not listed
  // here, yet they are refused too.
  StorePlugin guarded({"file-io-grants.json"});
  for (const char* name : {"file-io-grants.json", ".window-state.json", "local-harness.lock", "notes"}) {
    for (const char* command : {"get", "set", "save"}) {
      auto refused = guarded.handle(app, command, json::obj({{"path", name}, {"key", "directories"}}), none);
      ASSERT_TRUE(refused);
      // The set request carries no value, but the error is still about the path, so the name is
      // judged before the other arguments.
      ASSERT_FALSE(*refused) << name << " " << command;
      EXPECT_EQ(refused->error(), std::string("store path ") + name + " is not a settings store");
    }
  }
  EXPECT_EQ(testing_support::read_text(*app.app_data_dir() / "file-io-grants.json"), R"({"directories":["/x"]})");
  // The guard must not shut out the ordinary settings store.
  EXPECT_TRUE(*guarded.handle(app, "get", json::obj({{"path", "tessivar-desktop.json"}, {"key", "k"}}), none));
}

TEST(Plugins, OpenerScopeAdmitsOnlyItsSchemes) {
  Harness h;
  Scope scope;
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back(json::obj({{"url", p}}));
  auto app = h.app->handle();
  for (const char* ok : {"mailto:a@b.c", "tel:+123", "http://x", "https://x/y?z"})
    EXPECT_TRUE(OpenerPlugin::open_url(app, ok, scope)) << ok;
  // Matching is exact from the first character: capitals in the scheme or a leading space are
  // enough for a refusal, even where the lower-case form is admitted.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", " https://x", "ftp://x"}) {
    auto st = OpenerPlugin::open_url(app, bad, scope);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error(), std::string("Not allowed to open url ") + bad);
  }
  // Four addresses were admitted, and the refused ones must not have got as far as the backend.
  EXPECT_EQ(h.backend->opened_urls().size(), 4u);
  OpenerPlugin opener;
  // The address is within the scope, so it is the choice of program in "with" that gets this
  // refused.
  auto with_app = opener.handle(app, "open_url", json::obj({{"url", "https://x"}, {"with", "firefox"}}), scope);
  EXPECT_FALSE(*with_app);
}

}  // namespace

namespace {

TEST(Plugins, WindowStateKeepsMainButNotThePanels) {
  // Returns a Harness that can be neither copied nor moved: the returned temporary is built
  // directly in the caller's variable, so the `this` held by its listener stays valid.
  auto make = [] {
    framework::Builder b;
    b.plugin(std::make_unique<framework::WindowStatePlugin>(std::set<std::string>{"notch", "menubar", "capture"}));
    return Harness(std::move(b));
  };
  {
    // The inner block destroys this application before the second is built, so the position can
    // only pass from one to the other through the saved file.
    Harness h = make();
    h.app->start(nullptr);
    auto app = h.app->handle();
    ASSERT_TRUE(app.get_window("main")->set_position({40, 50}));
    framework::WindowSettings capture;
    capture.label = "capture";
    auto created = app.create_window(capture);
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->set_position({7, 7}));
    ASSERT_TRUE(app.plugin<framework::WindowStatePlugin>().save(app));
  }
  Harness h = make();
  h.app->start(nullptr);
  auto app = h.app->handle();
  EXPECT_EQ(*app.get_window("main")->outer_position(), (framework::PhysicalPosition{40, 50}));
  framework::WindowSettings capture;
  capture.label = "capture";
  auto created = app.create_window(capture);
  // Its label is in the plugin's set, so the position 7, 7 from the first run must not return and
  // the new window has none.
  EXPECT_FALSE((*created)->outer_position());
}

// A hand-edited state file may hold any number: past the pixel range the
// window stops at the edge, and a fraction rounds.
TEST(Plugins, WindowStateRestoresAbsurdPositionsAtTheEdge) {
  framework::Builder b;
  b.plugin(std::make_unique<framework::WindowStatePlugin>(std::set<std::string>{}));
  Harness h(std::move(b));
  h.app->start(nullptr);
  auto app = h.app->handle();
  auto main = app.get_window("main");
  ASSERT_TRUE(main);
  struct Case {
    std::string entry;
    PhysicalPosition at;
  };
  // 1e10 lies beyond the 32-bit range and stops at INT32_MAX, -1e10 at INT32_MIN. Halves round
  // away from zero, so -4.5 becomes -5, while 20.4 becomes 20.
  const Case cases[] = {
      {R"({"x":1e10,"y":-1e10})", {INT32_MAX, INT32_MIN}},
      {R"({"x":-4.5,"y":20.4})", {-5, 20}},
  };
  fs::path dir = *app.app_data_dir();
  ASSERT_TRUE(files::create_private_dir(dir));
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write_atomic(dir / ".window-state.json", R"({"main":)" + c.entry + "}", 0600));
    // Restoring by hand lets one running application go through the cases, without a restart for
    // each file.
    ASSERT_TRUE(app.plugin<framework::WindowStatePlugin>().restore(app, *main)) << c.entry;
    EXPECT_EQ(*main->outer_position(), c.at) << c.entry;
  }
}

// Private files read at start-up or on request never hold the program on a
// FIFO put in their place.
TEST(Plugins, WindowStateAndStoresNeverBlockOnAFifo) {
  framework::Builder b;
  b.plugin(std::make_unique<framework::WindowStatePlugin>(std::set<std::string>{}));
  Harness h(std::move(b));
  h.app->start(nullptr);
  auto app = h.app->handle();
  fs::path dir = *app.app_data_dir();
  auto main = app.get_window("main");
  ASSERT_TRUE(main);
  // A plain open for reading on a FIFO waits until someone opens it for writing. Here restore must
  // return, and with success, as if there were no saved state.
  EXPECT_TRUE(testing_support::finishes_beside_fifo(dir / ".window-state.json", [&] {
    EXPECT_TRUE(app.plugin<framework::WindowStatePlugin>().restore(app, *main));
  }));
  StorePlugin store;
  Scope none;
  EXPECT_TRUE(testing_support::finishes_beside_fifo(dir / "settings.json", [&] {
    auto got = store.handle(app, "get", json::obj({{"path", "settings.json"}, {"key", "k"}}), none);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->dump(), "[null,false]");
  }));
}

// The headless opener prints what to open; a query or fragment (a sign-in
// state, a token) stays off standard error.
TEST(Plugins, PrintedAddressesLeaveTheQueryOut) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Copied before the variables are unset, since the pointers from getenv may no longer be valid
  // afterwards. The pointers themselves are later used only to tell whether a variable was set.
  std::string saved_display = display ? display : "", saved_wayland = wayland ? wayland : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ModelBackend backend(ModelBackend::Options{true});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(backend.open_url("https://auth.example/authorize?state=s3cret&redirect_to=http%3A%2F%2F127.0.0.1#t"));
  ASSERT_TRUE(backend.open_url("https://example.com/plain"));
  std::string err = testing::internal::GetCapturedStderr();
  if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
  // The first address is cut at the question mark and marked as shortened; the second has nothing
  // to hide and is printed whole, without the note.
  EXPECT_EQ(err,
            "[Opener] open this address in a browser: https://auth.example/authorize (query not shown)\n"
            "[Opener] open this address in a browser: https://example.com/plain\n");
}

TEST(App, WindowPositionsInLogicalUnits) {
  Harness h;
  // In physical pixels the left monitor spans x from 0 to 2559 at scale 2 and the right one from
  // 2560 to 4479 at scale 1.
  h.backend->set_monitors({Monitor{"left", {0, 0}, {2560, 1600}, 2.0}, Monitor{"right", {2560, 0}, {1920, 1080}, 1.0}});
  h.app->start(nullptr);
  auto app = h.app->handle();
  WindowSettings panel;
  panel.label = "panel";
  panel.x = 100.5;  // logical, as the window builder takes positions
  panel.y = 20;
  auto created = app.create_window(panel);
  ASSERT_TRUE(created);
  auto w = *created;
  // On the left monitor: 100.5 x 2 = 201 and 20 x 2 = 40.
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{201, 40}));
  EXPECT_EQ(*w->logical_position(), (LogicalPosition{100.5, 20}));
  // On the 1x monitor to the right (logical 1280 onwards there).
  ASSERT_TRUE(w->set_logical_position({2600, 10}));
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{2600, 10}));
  ASSERT_TRUE(w->set_logical_position({1300, 10}));
  // At scale 2, 1300 becomes 2600, past the left monitor; at scale 1 it stays 1300, short of the
  // right one. With no match the first monitor's scale applies, giving 2600 and 20.
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{2600, 20}));  // on no monitor: the first one's scale
  ASSERT_TRUE(w->set_position(PhysicalPosition{3000, 30}));
  EXPECT_EQ(*w->logical_position(), (LogicalPosition{3000, 30}));
  ASSERT_TRUE(w->set_position(PhysicalPosition{300, 30}));
  // Back on the left monitor, 300 / 2 = 150 and 30 / 2 = 15.
  EXPECT_EQ(*w->logical_position(), (LogicalPosition{150, 15}));
  // The desktop may refuse to build a window.
  h.backend->fail_next("other:create", "refused");
  WindowSettings other;
  other.label = "other";
  EXPECT_EQ(app.create_window(other).error(), "refused");
  // A failed creation must leave no record under the label.
  EXPECT_FALSE(app.get_window("other"));
}

// What the desktop reports about a window becomes the window's record, in
// physical pixels and in points by the scale of the monitor or the event.
TEST(App, DesktopEventsUpdateTheWindowRecord) {
  Harness h;
  h.backend->set_monitors({Monitor{"left", {0, 0}, {2560, 1600}, 2.0}, Monitor{"right", {2560, 0}, {1920, 1080}, 1.0}});
  h.app->start(nullptr);
  auto main = h.app->handle().get_window("main");
  std::vector<WindowEvent::Kind> heard;
  main->on_event([&](Window&, const WindowEvent& e) { heard.push_back(e.kind); });
  WindowEvent moved;
  moved.kind = WindowEvent::Kind::Moved;
  moved.position = {2600, 10};
  // Joined at once, so the move is delivered before the resize and the order in `heard` is fixed.
  std::thread([&] { main->deliver(moved); }).join();  // from any thread
  WindowEvent resized;
  resized.kind = WindowEvent::Kind::Resized;
  resized.size = {2200, 1440};
  // The event's own scale is used for the size, although the window now sits on the 1x monitor:
  // 2200 / 2 = 1100 and 1440 / 2 = 720.
  resized.scale_factor = 2;
  main->deliver(resized);
  h.app->pump();
  EXPECT_EQ(main->outer_position(), (PhysicalPosition{2600, 10}));
  EXPECT_EQ(main->logical_position(), (LogicalPosition{2600, 10}));  // the 1x monitor
  EXPECT_EQ(main->inner_size(), (LogicalSize{1100, 720}));
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  main->deliver(destroyed);
  h.app->pump();
  // The test's own pointer keeps the object alive after the application has dropped it, so it can
  // still be asked and handed a late event.
  EXPECT_TRUE(main->is_closed());
  EXPECT_FALSE(h.app->handle().get_window("main"));
  // A window the application no longer holds reports nothing.
  main->deliver(moved);
  h.app->pump();
  EXPECT_EQ(heard, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::Moved, WindowEvent::Kind::Resized,
                                                   WindowEvent::Kind::Destroyed}));
}

TEST(App, NativeOverridesAndDesktopNotifications) {
  Harness h;
  h.app->start(nullptr);
  auto app = h.app->handle();
  auto main = app.get_window("main");
  const std::vector<NativeOverride> list = {NativeOverride::level(25), NativeOverride::collection_behavior(0x51),
                                            NativeOverride::shadow(true), NativeOverride::movable(false)};
  ASSERT_TRUE(main->apply_native_overrides(list));
  // The refused second call must record nothing, so the list below still holds the four overrides
  // of the first.
  h.backend->fail_next("main:native_overrides", "no native window");
  EXPECT_EQ(main->apply_native_overrides(list).error(), "no native window");
  std::vector<std::string> seen;
  for (const auto& [label, o] : h.backend->native_overrides()) seen.push_back(label + " " + o.to_string());
  EXPECT_EQ(seen, (std::vector<std::string>{"main level 25", "main collection_behavior 0x51", "main shadow true",
                                            "main movable false"}));

  std::vector<std::string> posted;
  ASSERT_TRUE(app.backend().observe(DesktopNotification::DisplayChanged, [&] { posted.push_back("display"); }));
  ASSERT_TRUE(app.backend().observe(DesktopNotification::Wake, [&] { posted.push_back("wake"); }));
  h.backend->fail_next("observe:wake", "cannot");
  // An observer that was refused must not be kept: the Wake below reaches only the earlier one.
  EXPECT_FALSE(app.backend().observe(DesktopNotification::Wake, [&] { posted.push_back("never"); }));
  // Runs the observers before it returns, unlike post_model_notification further down, which waits
  // for the pump.
  h.backend->post(DesktopNotification::Wake);
  EXPECT_EQ(posted, std::vector<std::string>{"wake"});
  // The bridge's form: posted on the main thread.
  ASSERT_TRUE(post_model_notification(app, DesktopNotification::DisplayChanged));
  EXPECT_EQ(posted.size(), 1u);
  h.app->pump();
  EXPECT_EQ(posted, (std::vector<std::string>{"wake", "display"}));
}

}  // namespace
