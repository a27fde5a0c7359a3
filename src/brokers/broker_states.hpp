#pragma once
// The shared state of the per-task loopback brokers: a map from task id to
// the running broker, empty at start-up.
#include <map>
#include <memory>
#include <string>

#include "brokers/verification_env_broker/broker.hpp"
#include "core/guarded.hpp"

namespace mcp_broker {
struct RunningBroker;
struct McpBrokerState {
  core::Guarded<std::map<std::string, std::shared_ptr<RunningBroker>>> brokers;
};
}  // namespace mcp_broker
