#pragma once
// A plugin of the framework: set up once with its settings, then served the
// "plugin:<name>|<command>" calls that the access control admits.
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace framework {

class AppHandle;
class Window;
struct Invocation;

// The scope values an admitted call carries (the opener's URL patterns).
struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual void setup(const AppHandle& app, const json::Value& settings) {
    (void)app;
    (void)settings;
  }
  // A window was created (the configured ones at start, the others on first
  // use), on the main thread.
  virtual void window_created(const AppHandle& app, Window& window) {
    (void)app;
    (void)window;
  }
  // Answers the call, or nothing when the plugin has no such command.
  virtual std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                                    const json::Value& args, const Scope& scope) = 0;
};

}  // namespace framework
