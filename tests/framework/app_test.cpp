#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/application.hpp"
#include "framework/bridge.hpp"
#include "framework/model_backend.hpp"
#include "framework/plugins.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace framework;

struct Harness {
  std::shared_ptr<ModelBackend> backend = std::make_shared<ModelBackend>();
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
  EXPECT_THROW(b.manage(std::make_shared<A>()), core::Panic);
  Harness h(std::move(b));
  EXPECT_EQ(h.app->handle().state<A>().v, 7);
  EXPECT_EQ(h.app->handle().try_state<B>(), nullptr);
  EXPECT_THROW(h.app->handle().state<B>(), core::Panic);
}

TEST(App, ConfiguredWindowsExistHiddenBeforeSetupRuns) {
  Builder b;
  bool seen_hidden = false;
  b.setup([&](const AppHandle& app) -> Status {
    auto main = app.get_window("main");
    seen_hidden = main && !main->is_visible();
    return {};
  });
  Harness h(std::move(b));
  h.app->start(nullptr);
  EXPECT_TRUE(seen_hidden);
  auto main = h.app->handle().get_window("main");
  ASSERT_TRUE(main->set_size({10, 10}));
  EXPECT_EQ(main->inner_size(), (LogicalSize{1024, 700}));  // never below the minimum
}

TEST(App, FailingSetupIsFatal) {
  Builder b;
  b.setup([](const AppHandle&) -> Status { return fail("no"); });
  Harness h(std::move(b));
  EXPECT_THROW(h.app->start(nullptr), core::Panic);
}

TEST(App, UnknownOwnCommandIsRefusedByTheFramework) {
  Builder b;
  int seen = 0;
  b.invoke_handler([&](const AppHandle&, Invocation) { return ++seen, false; });
  Harness h(std::move(b));
  h.app->start(nullptr);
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
  EXPECT_TRUE(h.app->pump_until([&] { return h.app->exit_status().has_value(); }, 5s));
  EXPECT_EQ(*h.app->exit_status(), 0);
  EXPECT_EQ(kinds, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested}));
}

TEST(App, EventsReachEveryListenerAndFailuresAreInjectable) {
  Harness h;
  ASSERT_TRUE(h.app->handle().emit("x:y", json::obj({{"a", 1}})));
  h.backend->fail_next("emit:x:y", "emit failed");
  EXPECT_FALSE(h.app->handle().emit("x:y"));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "x:y");
}

TEST(Bridge, RequestLinesBecomeInvocationsAndBadLinesAnswerErrors) {
  Builder b;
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
  EXPECT_EQ(out[0], R"({"id":null,"error":"invalid request: expected ident at line 1 column 2"})");
  EXPECT_EQ(out[1], R"({"id":3,"error":"invalid request: `cmd` must be a string"})");
  EXPECT_EQ(out[2], R"({"id":4,"error":"invalid request: `args` must be an object"})");
  EXPECT_EQ(out[3], R"({"id":1,"ok":{"cmd":"list_tasks","window":"main","args":{"x":1}}})");
  EXPECT_EQ(out[4], R"({"id":"two","ok":{"cmd":"task_status","window":"capture","args":{}}})");
}

TEST(Plugins, StoreFileIsPrivateAndConfinedToTheDataFolder) {
  Harness h;
  StorePlugin store;
  auto app = h.app->handle();
  Scope none;
  auto set = store.handle(app, "set", json::obj({{"path", "tessivar-desktop.json"}, {"key", "k"}, {"value", 3}}), none);
  ASSERT_TRUE(set && *set);
  auto saved = store.handle(app, "save", json::obj({{"path", "tessivar-desktop.json"}}), none);
  ASSERT_TRUE(saved && *saved) << saved->error();
  auto path = *app.app_data_dir() / "tessivar-desktop.json";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto escape = store.handle(app, "get", json::obj({{"path", "../escape.json"}, {"key", "k"}}), none);
  ASSERT_TRUE(escape);
  EXPECT_FALSE(*escape);
  auto got = store.handle(app, "get", json::obj({{"rid", "tessivar-desktop.json"}, {"key", "k"}}), none);
  EXPECT_EQ((*got)->dump(), "[3,true]");

  // The program's own files are not stores, so pages can neither read nor
  // replace them.
  testing_support::write_text(*app.app_data_dir() / "file-io-grants.json", R"({"directories":["/x"]})");
  StorePlugin guarded({"file-io-grants.json"});
  for (const char* name : {"file-io-grants.json", ".window-state.json", "local-harness.lock", "notes"}) {
    for (const char* command : {"get", "set", "save"}) {
      auto refused = guarded.handle(app, command, json::obj({{"path", name}, {"key", "directories"}}), none);
      ASSERT_TRUE(refused);
      ASSERT_FALSE(*refused) << name << " " << command;
      EXPECT_EQ(refused->error(), std::string("store path ") + name + " is not a settings store");
    }
  }
  EXPECT_EQ(testing_support::read_text(*app.app_data_dir() / "file-io-grants.json"), R"({"directories":["/x"]})");
  EXPECT_TRUE(*guarded.handle(app, "get", json::obj({{"path", "tessivar-desktop.json"}, {"key", "k"}}), none));
}

TEST(Plugins, OpenerScopeAdmitsOnlyItsSchemes) {
  Harness h;
  Scope scope;
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back(json::obj({{"url", p}}));
  auto app = h.app->handle();
  for (const char* ok : {"mailto:a@b.c", "tel:+123", "http://x", "https://x/y?z"})
    EXPECT_TRUE(OpenerPlugin::open_url(app, ok, scope)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", " https://x", "ftp://x"}) {
    auto st = OpenerPlugin::open_url(app, bad, scope);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error(), std::string("Not allowed to open url ") + bad);
  }
  EXPECT_EQ(h.backend->opened_urls().size(), 4u);
  OpenerPlugin opener;
  auto with_app = opener.handle(app, "open_url", json::obj({{"url", "https://x"}, {"with", "firefox"}}), scope);
  EXPECT_FALSE(*with_app);
}

}  // namespace

namespace {

TEST(Plugins, WindowStateKeepsMainButNotThePanels) {
  auto make = [] {
    framework::Builder b;
    b.plugin(std::make_unique<framework::WindowStatePlugin>(std::set<std::string>{"notch", "menubar", "capture"}));
    return Harness(std::move(b));
  };
  {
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
  EXPECT_FALSE((*created)->outer_position());
}

}  // namespace
