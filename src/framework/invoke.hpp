#pragma once
// One IPC call of the web interface and its one-shot responder.
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace framework {

class AppHandle;

// Answers a call exactly once; later answers are ignored. Copies refer to the
// same call. A responder dropped without answering leaves the call to the
// framework's own refusal.
class Responder {
 public:
  using Sink = std::function<void(Result<json::Value>)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void respond(Result<json::Value> answer) const;
  void resolve(json::Value value) const { respond(std::move(value)); }
  void reject(std::string error) const { respond(fail(std::move(error))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  json::Value args = json::Value::object();
  // The call carried raw bytes instead of a JSON object.
  bool raw_bytes = false;
  std::string window_label = "main";
  std::string webview_label = "main";
  // URL of the calling page; empty means the application's own pages.
  std::string url;
  Responder responder;
};

}  // namespace framework
