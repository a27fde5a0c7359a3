#pragma once
// Device-local servers for tests: launch records in a memory store that
// start the scripted fake server with a scenario written by the test.
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "brokers/device_local_config.hpp"
#include "brokers/device_local_process.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "identity/secret_store.hpp"
#include "support/test_support.hpp"

namespace brokers_test {

namespace fs = std::filesystem;

// A fresh lower-case binding key.
inline std::string fresh_key() {
  std::string hex = text::hex_lower(crypto::random_bytes(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

struct LocalServers {
  std::shared_ptr<keychain::SecretStore> store = keychain::make_memory_store();
  fs::path dir = testing_support::make_temp_dir("mcp");
  int scenarios = 0;

  // Stores a record text under a fresh key.
  std::string put_text(const std::string& record) {
    std::string key = fresh_key();
    (void)store->write(mcp_broker::kLocalMcpService, mcp_broker::local_mcp_account(key), record);
    return key;
  }
  std::string put(const std::string& command, const std::vector<std::string>& args = {},
                  const std::map<std::string, std::string>& env = {}) {
    return put_text(mcp_broker::render_launch_record(command, args, env));
  }
  // A record that runs the fake server on the scenario; what the server
  // reads is logged to log_path().
  std::string put_scenario(const std::vector<std::string>& directives,
                           const std::map<std::string, std::string>& env = {}) {
    fs::path script = dir / ("scenario-" + std::to_string(++scenarios));
    std::string body;
    for (const auto& d : directives) body += d + "\n";
    testing_support::write_text(script, body);
    return put(testing_support::fixture_bin("fake-mcp-server").string(), {script.string(), log_path().string()}, env);
  }
  fs::path log_path() const { return dir / "received.log"; }
  fs::path path(const std::string& name) const { return dir / name; }

  mcp_broker::DeviceLocalOptions options(std::chrono::milliseconds answer_wait = std::chrono::seconds(60)) const {
    mcp_broker::DeviceLocalOptions o;
    o.store = store;
    o.answer_wait = answer_wait;
    return o;
  }
  std::shared_ptr<mcp_broker::DeviceLocalMcpProcess> start(
      const std::vector<std::string>& directives, mcp_broker::ToolAllowlist allowed = std::nullopt,
      std::chrono::milliseconds answer_wait = std::chrono::seconds(60)) {
    auto p = mcp_broker::spawn_device_local_process(put_scenario(directives), std::move(allowed), options(answer_wait));
    if (!p) throw std::runtime_error(p.error());
    return *p;
  }
};

// The npm test peers (the reference MCP server and the SDK).
inline const fs::path kPeers = TESSIVAR_TEST_PEERS_DIR;

// The reason the peers cannot be used here, or empty.
inline std::string peers_missing() {
  if (fs::exists(kPeers / "unavailable")) return testing_support::read_text(kPeers / "unavailable");
  if (!fs::exists(kPeers / "node_modules" / ".bin" / "mcp-server-everything"))
    return "the npm test peers are not installed: run ctest, or scripts/install-test-peers " + kPeers.string();
  if (!fs::exists("/usr/bin/npx")) return "/usr/bin/npx is not installed";
  return {};
}

// npx arguments that start the reference server from the peers.
inline std::vector<std::string> npx_args() {
  return {"--prefix", kPeers.string(), "--no-install", "mcp-server-everything"};
}

// Waits (generously) until the path exists.
inline bool wait_for_path(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brokers_test
