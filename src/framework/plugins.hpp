#pragma once
// The plugin stand-ins: settings store, opener, OS information, updater,
// global shortcuts, notifications, deep links, window state and dialogs.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/plugin.hpp"

namespace framework {

// The JSON key-value store of the web interface: one JSON object per file in
// the application data folder, written whole and readable by the owner only.
// Only ".json" files that the program does not keep for itself are stores:
// hidden files and the `reserved` names (the grants file, the task file) are
// never read or replaced through it.
class StorePlugin final : public Plugin {
 public:
  StorePlugin() = default;
  explicit StorePlugin(std::set<std::string> reserved) : reserved_(std::move(reserved)) {}
  std::string_view name() const override { return "store"; }
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;

 private:
  struct Store {
    std::filesystem::path path;
    json::Value data = json::Value::object();
  };
  Result<Store*> open(const AppHandle& app, const json::Value& args);
  std::set<std::string> reserved_;
  std::mutex mutex_;
  std::map<std::string, Store> stores_;
};

// Opens addresses in the default application. Only the schemes of the
// opener's scope are opened, as one argument, never through a shell.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
  // Checks the URL against the scope's patterns ("*" is any run of
  // characters), then hands it to the backend.
  static Status open_url(const AppHandle& app, const std::string& url, const Scope& scope);
};

class OsInfoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
};

// Holds the updater's configuration. Checking and installing updates is not
// done by this build: the commands answer that plainly.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  void setup(const AppHandle& app, const json::Value& settings) override;
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& pubkey() const { return pubkey_; }

 private:
  std::vector<std::string> endpoints_;
  std::string pubkey_;
};

// System-wide shortcuts, registered natively; the web interface is granted
// none of this plugin's commands.
class GlobalShortcutPlugin final : public Plugin {
 public:
  using Handler = std::function<void(const AppHandle&, ShortcutState)>;
  std::string_view name() const override { return "global-shortcut"; }
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
  Status register_shortcut(const AppHandle& app, const std::string& accelerator, Handler handler);
  // Delivers a press or release (the backend's key events), on the main thread.
  void trigger(const AppHandle& app, const std::string& accelerator, ShortcutState state);
  bool is_registered(const std::string& accelerator) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
};

// URLs of the "tessivar" scheme that the program was opened with.
class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  void setup(const AppHandle& app, const json::Value& settings) override;
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
  void set_current(std::vector<std::string> urls);
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<std::string> schemes_;
};

// Saves and restores the position and size of windows, except the ones
// named at construction.
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(std::set<std::string> excluded) : excluded_(std::move(excluded)) {}
  std::string_view name() const override { return "window-state"; }
  // Saves at exit; restores each tracked window when it is created.
  void setup(const AppHandle& app, const json::Value& settings) override;
  void window_created(const AppHandle& app, Window& window) override;
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
  Status save(const AppHandle& app);
  Status restore(const AppHandle& app, Window& window);
  bool tracks(std::string_view label) const { return !excluded_.contains(std::string(label)); }
  static constexpr const char* kFilename = ".window-state.json";

 private:
  std::set<std::string> excluded_;
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::optional<Result<json::Value>> handle(const AppHandle& app, std::string_view command,
                                            const json::Value& args, const Scope& scope) override;
  // A folder chosen by the user, or nothing when cancelled.
  static std::optional<std::filesystem::path> pick_folder(const AppHandle& app, std::string title,
                                                          std::optional<std::filesystem::path> start = std::nullopt);
};

}  // namespace framework
