#pragma once
// Cloud agent operations: each runs through a fresh `devin acp --cloud`
// child (its own process group, standard error discarded, working folder the
// private temporary folder) driven by an AcpCloudClient, and ends that child
// before it answers. Nothing is stored. The four cloud commands check their
// arguments, run one operation and answer its outcome's JSON.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/acp_cloud_client.hpp"
#include "cloud/cloud_outcome.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace devin_cloud {

using acp_cloud::CloudOp;
using acp_cloud::CloudOutcome;

struct CloudTimings {
  // Without an initialize answer this long after it was written, the child
  // is ended and the attempt repeats.
  std::chrono::milliseconds initialize_watchdog{std::chrono::seconds(30)};
  int attempts = 3;
  // From the same instant, per operation.
  std::chrono::seconds dispatch_deadline{180};
  std::chrono::seconds poll_deadline{240};
  std::chrono::seconds stop_deadline{120};
  std::chrono::seconds capacity_deadline{60};
  // The longest single wait for a line, so that the watchdog and the
  // deadline are looked at at least this often.
  std::chrono::milliseconds line_wait{std::chrono::seconds(1)};
  // How long a child that finished its operation may take to leave.
  std::chrono::milliseconds finish_grace{std::chrono::seconds(5)};
  std::chrono::milliseconds reap_poll{100};

  std::chrono::seconds deadline_of(const CloudOp& op) const;
};

// Never fails otherwise: every fault is an outcome (failed, or a refusal).
CloudOutcome run_cloud_op(const CloudOp& op, const CloudTimings& timings = {});

// Exactly one "/", owner and name non-empty and made of ASCII letters,
// digits, ".", "_" and "-". Error: "repository must be an exact GitHub
// owner/name identity".
Status require_repository_full_name(std::string_view repository);

// "devin-" and 32 hexadecimal digits (either case).
bool is_session_id(std::string_view id);

// The private temporary folder as text (lossy UTF-8): the agent child's
// working folder and the cwd announced to the agent.
Result<std::string> cloud_cwd();

// Ends the child: looks every `poll` whether it has exited, at most for
// `grace`, then kills its whole group and reaps it. A child that left by
// itself still has its group killed, so nothing it started stays behind.
void reap(proc::Child& child, std::chrono::milliseconds grace,
          std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The commands. Errors are only the argument faults: "Devin Cloud brief is
// empty", the repository error, "invalid Devin Cloud session id".
Result<json::Value> devin_cloud_dispatch(const std::string& prompt, const std::string& repository_full_name,
                                         const CloudTimings& timings = {});
Result<json::Value> devin_cloud_poll(const std::string& session_id, const CloudTimings& timings = {});
Result<json::Value> devin_cloud_stop(const std::string& session_id, const CloudTimings& timings = {});
json::Value devin_cloud_capacity(const CloudTimings& timings = {});

// The same with the default timings, as the command table binds them.
Result<json::Value> devin_cloud_dispatch_cmd(const std::string& prompt, const std::string& repository_full_name);
Result<json::Value> devin_cloud_poll_cmd(const std::string& session_id);
Result<json::Value> devin_cloud_stop_cmd(const std::string& session_id);
json::Value devin_cloud_capacity_cmd();

}  // namespace devin_cloud
