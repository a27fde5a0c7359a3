#pragma once
// The shared state of the per-task loopback brokers, empty at start-up.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "brokers/verification_env_broker/broker.hpp"
#include "core/guarded.hpp"

namespace mcp_broker {
struct BrokerRuntime;
// The running MCP broker of each task, by task id; brokers end with the
// process.
class McpBrokerState {
 public:
  // Removes the task's broker and revokes it: its port closes, its
  // connections close and its servers are killed. Never fails, never waits
  // for the broker's work to end; the task id's form is not checked.
  void stop(std::string_view task_id);

  core::Guarded<std::map<std::string, std::shared_ptr<BrokerRuntime>>>& table() { return table_; }

 private:
  core::Guarded<std::map<std::string, std::shared_ptr<BrokerRuntime>>> table_;
};
}  // namespace mcp_broker
