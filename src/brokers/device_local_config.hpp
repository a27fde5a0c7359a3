#pragma once
// Launch records of device-local MCP servers: what to start for a server (an
// absolute executable, its arguments and the environment entries it adds),
// kept as one JSON text per server in the keychain and addressed by a
// binding key. The web interface only ever holds the key.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "identity/keychain.hpp"
#include "identity/secret_store.hpp"

namespace mcp_broker {

inline constexpr std::string_view kLocalMcpService = keychain::kLocalMcpService;
inline constexpr std::string_view kLocalMcpAccountPrefix = "device-mcp-v1:";

// 36 bytes in UUID layout: "-" at 8, 13, 18 and 23, an ASCII hexadecimal
// digit of either case everywhere else. Version and variant are not checked.
bool is_valid_binding_key(std::string_view key);
// "device-mcp-v1:" followed by the key, case kept.
std::string local_mcp_account(std::string_view binding_key);

// The record's environment values may be credentials: they are zeroed when
// the record goes away, and by wipe_env() once a child has its own copy.
struct DeviceLocalMcpConfig {
  uint8_t version = 0;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  DeviceLocalMcpConfig() = default;
  DeviceLocalMcpConfig(DeviceLocalMcpConfig&&) = default;
  DeviceLocalMcpConfig& operator=(DeviceLocalMcpConfig&&) = default;
  DeviceLocalMcpConfig(const DeviceLocalMcpConfig&) = delete;
  DeviceLocalMcpConfig& operator=(const DeviceLocalMcpConfig&) = delete;
  ~DeviceLocalMcpConfig() { wipe_env(); }
  void wipe_env();
};

// Reads the JSON form: an object with "version" (integer 0 to 255),
// "command" (string), and the optional "args" (strings) and "env" (string
// values). Any other key, a repeated key, null, or trailing text is refused.
// The error is the parser's reason; callers report their own text.
Result<DeviceLocalMcpConfig> parse_device_local_config(std::string_view text);

// Checks the key, reads the record from the store and parses it. The secret
// text is zeroed whether parsing succeeded or not. No validation.
Result<DeviceLocalMcpConfig> load_device_local_config(std::string_view binding_key, keychain::SecretStore& store);
// The same, with the process's default store.
Result<DeviceLocalMcpConfig> load_device_local_config(std::string_view binding_key);

// The limits a record must meet before anything is started: the executable,
// then the arguments, then the environment; the first failure decides.
Status validate_device_local_config(const DeviceLocalMcpConfig& config);

// The record as the import stores it: compact, keys "version" (always 1),
// "command", "args", "env", the "env" keys in ascending byte order. The
// caller zeroes the answer once it is stored.
std::string render_launch_record(std::string_view command, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env);

}  // namespace mcp_broker
