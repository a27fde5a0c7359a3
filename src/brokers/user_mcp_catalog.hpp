#pragma once
// The MCP servers the user configured for two other agent tools (Claude
// Code in ~/.claude.json, Codex in ~/.codex/config.toml), listed for review
// with a fingerprint of each definition, and the import of one reviewed
// stdio server as a device-local launch record in the keychain.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "identity/secret_store.hpp"

namespace user_mcp_catalog {

inline constexpr size_t kMaxCatalogBytes = 16777216;

// One server as the tool's file defines it; fields of the wrong type count
// as absent or empty.
struct ServerDefinition {
  std::optional<std::string> command;      // "command" when a string
  std::vector<std::string> args;           // the string elements of "args"
  std::map<std::string, std::string> env;  // the string values of "env", by key bytes
  bool remote = false;                     // "url" is a string
  bool has_env_refs = false;               // "env_vars" is a non-empty array
  friend bool operator==(const ServerDefinition&, const ServerDefinition&) = default;
};

// Servers by name, in ascending byte order.
using Catalog = std::map<std::string, ServerDefinition>;

struct UserMcpCatalogEntry {
  std::string provider;   // "claude" or "codex"
  std::string name;       // byte for byte as in the file
  std::string transport;  // "remote" or "stdio"
  std::string fingerprint;
  bool available = false;
  std::optional<std::string> reason;
};
// Keys "provider", "name", "transport", "fingerprint", "available", "reason"
// in this order; "reason" is null when absent.
json::Value to_json(const UserMcpCatalogEntry& entry);

// 32 secure random bytes drawn at the first fingerprint of the process and
// kept in memory only, so a fingerprint never outlives the process run.
class FingerprintSalt {
 public:
  std::array<uint8_t, 32> bytes();
  // Replaces the salt (tests).
  void set(const std::array<uint8_t, 32>& salt);

 private:
  std::mutex mutex_;
  std::optional<std::array<uint8_t, 32>> salt_;
};
extern FingerprintSalt FINGERPRINT_SALT;

// 1 to 80 bytes, no character below U+0020 and none from U+007F to U+009F.
bool is_listed_server_name(std::string_view name);

// The definition of one server's value (any JSON value).
ServerDefinition server_definition(const json::Value& value);

// Reads a provider's file below the home folder. A missing file is an empty
// catalog. The file is opened without following a link or blocking and is
// checked on the descriptor, so a swap between check and read changes
// nothing.
Result<Catalog> read_catalog(std::string_view provider, const std::filesystem::path& home);

// SHA-256 of the salt followed by the compact JSON of provider, name and
// definition; 64 lower-case hexadecimal digits.
std::string fingerprint(std::string_view provider, std::string_view name, const ServerDefinition& definition);

// A provider's entries in name order.
Result<std::vector<UserMcpCatalogEntry>> discover(std::string_view provider, const std::filesystem::path& home);
// Every "claude" entry, then every "codex" entry.
Result<std::vector<UserMcpCatalogEntry>> discover_user_mcp_catalog();

// The absolute canonical path of a server's executable: an absolute command
// as it resolves, a bare name searched in PATH (absolute entries only), then
// the toolchain prefixes' bin folders, /usr/bin and /bin.
Result<std::string> resolve_command(std::string_view command);

// A random version-4 UUID in lower case, 36 characters.
std::string new_binding_key();

// Reads the provider's catalog again, checks the reviewed fingerprint, and
// stores the server's launch record under a fresh binding key, answered.
Result<std::string> import_user_mcp_server_into(const std::string& provider, const std::string& name,
                                                const std::string& expected_fingerprint, keychain::SecretStore& store);
// The same with the process's default store.
Result<std::string> import_user_mcp_server(const std::string& provider, const std::string& name,
                                           const std::string& expected_fingerprint);

}  // namespace user_mcp_catalog
