// The framework and plugin commands that the access table grants to the
// pages, called as a page of the main window calls them, on the model
// backend: which of them this build serves, and what the desktop's
// geometry, pointer, monitor and dialog commands answer.
#include <gtest/gtest.h>

#include <cmath>

#include "context/command_access.hpp"
#include "framework/model_backend.hpp"
#include "shell/hooks.hpp"
#include "shell/startup.hpp"

namespace {

using framework::Monitor;

// Builds the real application on a model desktop for each test. Tests send commands through call,
// and set up or inspect the desktop through backend.
struct FrameworkCommands : testing::Test {
  // Shared with the application, so a test can move the pointer or read the dialogs while the
  // application uses the same desktop.
  std::shared_ptr<framework::ModelBackend> backend = std::make_shared<framework::ModelBackend>();
  // Empty until SetUp fills it: building can fail, and a fatal assertion can be used in SetUp but
  // not in a constructor.
  std::optional<framework::App> app;

  void SetUp() override {
    // Two monitors side by side with different scales. The left one covers x from 0 to 2879, and
    // the right one starts at 2880.
    backend->set_monitors({Monitor{"left", {0, 0}, {2880, 1800}, 2.0}, Monitor{"right", {2880, 0}, {1920, 1080}, 1.0}});
    auto built = shell::build_application(shell::create_context(), backend);
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    app->start(shell::handle_run_event);
  }

  // "ok <json>" or "error <text>", as the page of the main window hears it.
  std::string call(const std::string& key, json::Value args = json::Value::object()) {
    // Three outcomes are kept apart: no reply at all, a reply with an error and a reply with a
    // value. The outer optional stays empty until the responder runs, and it is read after pump so
    // that a reply given during pump counts too.
    std::optional<Result<json::Value>> answer;
    framework::Invocation inv;
    inv.command = key;
    inv.args = std::move(args);
    inv.responder = framework::Responder([&](Result<json::Value> r) { answer = std::move(r); });
    app->deliver_ipc(std::move(inv));
    app->pump();
    if (!answer) return "no answer";
    return *answer ? "ok " + (*answer)->dump() : "error " + answer->error();
  }
};

TEST_F(FrameworkCommands, EveryGrantedCommandIsServedBarTheOnesTheReadmeLists) {
  std::vector<std::string> unserved;
  // Calls each granted key without arguments. Any other error, such as one about a missing
  // argument, still counts as served, because just this one ending marks a command the build
  // lacks.
  for (const auto& [key, grants] : command_access::build_table().allowed)
    if (call(key).ends_with(" is not available in this build")) unserved.push_back(key);
  std::vector<std::string> expected;
  for (const char* command : {"from_bytes", "from_path", "new", "rgba", "size"})
    expected.push_back(std::string("plugin:image|") + command);
  for (const char* command : {"append",
                              "create_default",
                              "get",
                              "insert",
                              "is_checked",
                              "is_enabled",
                              "items",
                              "new",
                              "popup",
                              "prepend",
                              "remove",
                              "remove_at",
                              "set_accelerator",
                              "set_as_app_menu",
                              "set_as_help_menu_for_nsapp",
                              "set_as_window_menu",
                              "set_as_windows_menu_for_nsapp",
                              "set_checked",
                              "set_enabled",
                              "set_icon",
                              "set_text",
                              "text"})
    expected.push_back(std::string("plugin:menu|") + command);
  expected.push_back("plugin:resources|close");
  for (const char* command :
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"})
    expected.push_back(std::string("plugin:tray|") + command);
  expected.push_back("plugin:webview|internal_toggle_devtools");
  // Only the expected list is sorted, so the comparison relies on the table giving its keys in
  // sorted order.
  std::sort(expected.begin(), expected.end());
  // Fails in both directions: a command that starts to be served has to leave the list above, and
  // a granted one that is not served has to join it.
  EXPECT_EQ(unserved, expected);
}

TEST_F(FrameworkCommands, PointerMonitorAndWebviewGeometryComeFromTheDesktop) {
  backend->set_cursor_position(framework::PhysicalPosition{3000, 10});
  EXPECT_EQ(call("plugin:window|cursor_position"), R"(ok {"x":3000,"y":10})");
  // With no pointer position known, the command answers with an error and not with a made-up
  // point.
  backend->set_cursor_position(std::nullopt);
  EXPECT_TRUE(call("plugin:window|cursor_position").starts_with("error ")) << call("plugin:window|cursor_position");

  struct Case {
    json::Value point;
    std::string answer;
  };
  // The right monitor spans x from 2880 up to but not including 2880 + 1920 = 4800, so 3000 is on
  // it and 4800 is on none. A coordinate sent as text is refused, not converted, and a missing one
  // gets the same error.
  const Case points[] = {
      {json::obj({{"x", 3000}, {"y", 10}}),
       R"(ok {"name":"right","position":{"x":2880,"y":0},"size":{"width":1920,"height":1080},"scaleFactor":1.0})"},
      {json::obj({{"x", 0}, {"y", 0}}),
       R"(ok {"name":"left","position":{"x":0,"y":0},"size":{"width":2880,"height":1800},"scaleFactor":2.0})"},
      // Right and bottom edges are outside.
      {json::obj({{"x", 4800}, {"y", 10}}), "ok null"},
      {json::obj({{"x", 10}, {"y", 1800}}), "ok null"},
      {json::obj({{"x", "10"}, {"y", 0}}), "error invalid point"},
      {json::Value::object(), "error invalid point"},
  };
  for (const auto& c : points) EXPECT_EQ(call("plugin:window|monitor_from_point", c.point), c.answer) << c.point.dump();

  // One webview per window, filling it: 1400×900 points on the scale-2
  // monitor, where the window is on the desktop.
  EXPECT_EQ(call("plugin:webview|webview_size"), R"(ok {"width":2800,"height":1800})");
  // The numbers come back as they went in: 120 and 64 are not multiplied by the monitor's scale of
  // 2.
  EXPECT_EQ(call("plugin:window|set_position", json::obj({{"value", json::obj({{"x", 120}, {"y", 64}})}})), "ok null");
  EXPECT_EQ(call("plugin:webview|webview_position"), R"(ok {"x":120,"y":64})");
  // A page may send any number: past the pixel range it stops at the edge,
  // not-a-number is 0, and a fraction rounds.
  const Case moves[] = {
      {json::obj({{"x", 1e10}, {"y", std::nan("")}}), R"(ok {"x":2147483647,"y":0})"},
      {json::obj({{"x", -1e10}, {"y", 10.6}}), R"(ok {"x":-2147483648,"y":11})"},
  };
  // The arguments are passed as values and never written out as JSON text, which has no way to
  // spell not-a-number. Setting answers a plain success even when the number was changed, so the
  // effect is read back with a second command.
  for (const auto& c : moves) {
    EXPECT_EQ(call("plugin:window|set_position", json::obj({{"value", c.point}})), "ok null") << c.point.dump();
    EXPECT_EQ(call("plugin:window|outer_position"), c.answer) << c.point.dump();
  }
  // A label that no webview has is an error. The calls above leave the label out and are answered
  // for the calling window.
  EXPECT_EQ(call("plugin:webview|webview_size", json::obj({{"label", "nowhere"}})), "error webview not found");
  // No mobile activity or scene is configured.
  EXPECT_EQ(call("plugin:window|activity_name"), "ok null");
  EXPECT_EQ(call("plugin:window|scene_identifier"), "ok null");
  // A move or a resize without its value is bad input, not a missing command.
  EXPECT_EQ(call("plugin:window|set_position"), "error invalid position");
  EXPECT_EQ(call("plugin:window|set_size"), "error invalid size");
}

TEST_F(FrameworkCommands, DialogKindsButtonsAndFiltersReachTheDesktop) {
  using framework::MessageKind;
  // The options a page sends, and what the desktop must then be asked to show. An empty label
  // means that the page gave no text for that button.
  struct Case {
    json::Value options;
    MessageKind kind;
    bool cancel;
    std::string ok, cancel_label;
  };
  // YesNo brings its own labels, while OkCancel adds a cancel button and leaves both labels empty.
  // The last case has no `buttons` at all: the two label options alone are enough to get a cancel
  // button.
  const Case messages[] = {
      {json::Value::object(), MessageKind::Info, false, "", ""},
      {json::obj({{"kind", "warning"}, {"buttons", "YesNo"}}), MessageKind::Warning, true, "Yes", "No"},
      {json::obj({{"kind", "error"}, {"buttons", "OkCancel"}}), MessageKind::Error, true, "", ""},
      {json::obj({{"buttons", json::obj({{"OkCustom", "Got it"}})}}), MessageKind::Info, false, "Got it", ""},
      {json::obj({{"buttons", json::obj({{"OkCancelCustom", json::arr({"Delete", "Keep"})}})}}), MessageKind::Info,
       true, "Delete", "Keep"},
      {json::obj({{"okButtonLabel", "Retry"}, {"cancelButtonLabel", "Stop"}}), MessageKind::Info, true, "Retry",
       "Stop"},
  };
  for (const auto& c : messages) {
    // Works on a copy, so the failure messages below print the options without the added text.
    json::Value args = c.options;
    args.set("message", "Delete the worktree?");
    EXPECT_EQ(call("plugin:dialog|message", args), "ok false") << c.options.dump();  // the model cancels
    // The newest dialog is the one the call above just opened.
    auto asked = backend->dialogs().back();
    EXPECT_EQ(asked.message, "Delete the worktree?");
    EXPECT_EQ(asked.message_kind, c.kind) << c.options.dump();
    EXPECT_EQ(asked.cancel_button, c.cancel) << c.options.dump();
    EXPECT_EQ(asked.ok_label, c.ok) << c.options.dump();
    EXPECT_EQ(asked.cancel_label, c.cancel_label) << c.options.dump();
  }
  // Taken before the refused calls. Of the six calls that follow, just the open with valid filters
  // may add a dialog.
  size_t asked = backend->dialogs().size();
  EXPECT_EQ(call("plugin:dialog|message", json::obj({{"message", "x"}, {"kind", "loud"}})),
            R"(error unknown message kind "loud")");
  EXPECT_EQ(call("plugin:dialog|message", json::obj({{"message", "x"}, {"buttons", "Maybe"}})),
            R"(error unknown message buttons "Maybe")");

  auto images = json::obj({{"name", "Images"}, {"extensions", json::arr({"png", "JPG"})}});
  // Here the filters sit under an `options` key, while the save calls below pass them at the top
  // level.
  EXPECT_EQ(call("plugin:dialog|open", json::obj({{"options", json::obj({{"filters", json::arr({images})}})}})),
            "ok null");
  // Extensions arrive as written: "JPG" keeps its capitals.
  EXPECT_EQ(backend->dialogs().back().filters, (std::vector<framework::FileFilter>{{"Images", {"png", "JPG"}}}));
  // Three ways to be malformed: not a list, a filter without extensions, and an extension that is
  // not a string. All three get the same message.
  for (const auto& bad : {json::Value("png"), json::arr({json::obj({{"name", "Images"}})}),
                          json::arr({json::obj({{"name", "Images"}, {"extensions", json::arr({1})}})})})
    EXPECT_EQ(call("plugin:dialog|save", json::obj({{"filters", bad}})),
              "error `filters` must be a list of {name, extensions}")
        << bad.dump();
  EXPECT_EQ(backend->dialogs().size(), asked + 1);  // bad options never reach the desktop
}

}  // namespace
