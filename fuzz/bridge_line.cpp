// The headless bridge's request lines, one per input line, delivered to an
// application on the model backend whose commands answer their arguments.
#include <memory>
#include <optional>

#include "framework/application.hpp"
#include "framework/bridge.hpp"
#include "framework/frontmost/desktop.hpp"
#include "framework/model_backend.hpp"
#include "framework/plugins.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace framework;

// The application is built on the first call and then serves every input of the process, so state
// that one input leaves behind is still there for the next.
App& app() {
  static App* instance = [] {
    Builder builder;
    builder.plugin(std::make_unique<GlobalShortcutPlugin>());
    builder.invoke_handler([](const AppHandle&, Invocation inv) {
      // Echoing the arguments sends whatever JSON the line carried back out through the answer
      // path.
      inv.responder.resolve(json::obj({{"cmd", inv.command}, {"window", inv.window_label}, {"args", inv.args}}));
      return true;
    });
    Context ctx;
    WindowSettings main;
    main.label = "main";
    main.visible = false;
    main.inner_size = {1400, 900};
    ctx.config.windows = {main};
    ctx.config.identifier = "com.tessivar.desktop";
    auto built = builder.build(std::move(ctx), std::make_shared<ModelBackend>());
    FUZZ_CHECK(built);
    register_bridge_injection("desktop", frontmost::set_model_from_json);
    // Moved to the heap and never deleted, so no destructor of the application runs at exit.
    auto* a = new App(std::move(*built));
    a->start(nullptr);
    return a;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  App& a = app();
  size_t answers = 0;
  // A line that gets no answer passes. An answer that is written must be an object with an "id",
  // and the object check comes first because the second one looks up a member.
  auto write = [&](const json::Value& answer) {
    FUZZ_CHECK(answer.is_object());
    FUZZ_CHECK(answer.contains("id"));
    ++answers;
  };
  for (std::string_view line : fuzz::lines(fuzz::text(data, size))) {
    deliver_bridge_line(a, line, write);
    a.pump();
  }
  return 0;
}
