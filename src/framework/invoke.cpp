/*
 * Passes the first answer to a sink and drops later ones, tracked by a flag in shared state.
 */
#include "framework/invoke.hpp"

#include <atomic>

namespace framework {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::respond(Result<json::Value> answer) const {
  if (!state_) return;
  // The atomic exchange admits one of several racing callers, and before the sink runs.
  if (state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

// Can be true while the sink is still running.
bool Responder::answered() const { return state_ && state_->answered.load(); }

}  // namespace framework
