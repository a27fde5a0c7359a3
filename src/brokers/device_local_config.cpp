/*
 * Turns a binding key into a launch record, checks a record's limits, and writes the JSON text
 * that the parser here reads back. Loading runs from the key check through the store read to the
 * parse, and stops at the first failure. Validation is a separate step for the caller, because a
 * record that parses may still carry another version or a relative command. The parser's own
 * reasons can quote a field name, so the loader replaces them with a fixed text.
 */
#include "brokers/device_local_config.hpp"

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace mcp_broker {

namespace {

constexpr const char* kInvalidKey = "device-local MCP binding key is invalid";
constexpr const char* kEntryPrefix = "device-local MCP Keychain entry: ";
constexpr const char* kMissing = "device-local MCP configuration is missing from Keychain";
constexpr const char* kInvalidRecord = "device-local MCP Keychain configuration is invalid";
constexpr const char* kBadExecutable = "device-local MCP executable must be an existing absolute file";
constexpr const char* kBadArgs = "device-local MCP arguments are invalid";
constexpr const char* kBadEnv = "device-local MCP environment is invalid";

// Written out as ranges so the answer does not depend on the locale, and bytes above 127 simply
// fail.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Overwrites every string the parsed record holds, keys included, before the
// value is released.
void wipe_strings(json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String: crypto::secure_zero(v.as_string()); return;
    case json::Kind::Array:
      for (auto& e : v.as_array()) wipe_strings(e);
      return;
    case json::Kind::Object:
      for (auto& m : v.as_object()) {
        crypto::secure_zero(m.key);
        wipe_strings(m.value);
      }
      return;
    default: return;
  }
}

// Strings are copied, not moved, so the document stays whole for wipe_strings. On failure `out`
// may be partly filled, and the caller drops it.
Status read_members(json::Value& doc, DeviceLocalMcpConfig& out) {
  if (!doc.is_object()) return fail("expected an object");
  bool seen[4] = {false, false, false, false};
  for (auto& m : doc.as_object()) {
    // The slot indexes `seen` and picks the case below: "args" gives 2, and a second "args" finds
    // seen[2] set and is refused.
    int slot = m.key == "version" ? 0 : m.key == "command" ? 1 : m.key == "args" ? 2 : m.key == "env" ? 3 : -1;
    if (slot < 0) return fail("unknown field `" + text::echo(m.key) + "`");
    if (seen[slot]) return fail("duplicate field `" + m.key + "`");
    seen[slot] = true;
    json::Value& v = m.value;
    switch (slot) {
      case 0:
        if (!v.is_number() || v.number_kind() == json::NumberKind::Float) return fail("version is not an integer");
        // The range test must precede the cast: 257 cut to eight bits would become 1 and pass the
        // version check in validation.
        if (v.number_kind() == json::NumberKind::Signed || v.as_u64() > 255) return fail("version out of range");
        out.version = static_cast<uint8_t>(v.as_u64());
        break;
      case 1:
        if (!v.is_string()) return fail("command is not a string");
        out.command = v.as_string();
        break;
      case 2:
        if (!v.is_array()) return fail("args is not a sequence");
        for (const auto& e : v.as_array()) {
          if (!e.is_string()) return fail("an argument is not a string");
          out.args.push_back(e.as_string());
        }
        break;
      case 3:
        if (!v.is_object()) return fail("env is not a map");
        for (const auto& e : v.as_object()) {
          if (!e.value.is_string()) return fail("an environment value is not a string");
          // Within "env" a repeated name is not refused: the later value wins, and the earlier one
          // is zeroed before it is overwritten.
          auto& slot_value = out.env[e.key];
          crypto::secure_zero(slot_value);
          slot_value = e.value.as_string();
        }
        break;
    }
  }
  if (!seen[0]) return fail("missing field `version`");
  if (!seen[1]) return fail("missing field `command`");
  return {};
}

}  // namespace

bool is_valid_binding_key(std::string_view key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? key[i] != '-' : !text::is_hex_digit(key[i])) return false;
  }
  return true;
}

// Does not check the key; the loader does that before it builds the account name.
std::string local_mcp_account(std::string_view binding_key) {
  return std::string(kLocalMcpAccountPrefix).append(binding_key);
}

// Names and entries are kept. It may run more than once, as the destructor calls it again after an
// explicit call.
void DeviceLocalMcpConfig::wipe_env() {
  for (auto& [name, value] : env) crypto::secure_zero(value);
}

Result<DeviceLocalMcpConfig> parse_device_local_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  DeviceLocalMcpConfig out;
  auto read = read_members(*doc, out);
  // Comes before the result is examined, so a refused document is wiped too.
  wipe_strings(*doc);
  if (!read) return fail(read.error());
  return out;
}

Result<DeviceLocalMcpConfig> load_device_local_config(std::string_view binding_key, keychain::SecretStore& store) {
  if (!is_valid_binding_key(binding_key)) return fail(kInvalidKey);
  auto secret = store.read(kLocalMcpService, local_mcp_account(binding_key));
  if (!secret) {
    // A store that cannot be reached is the entry that cannot be opened;
    // every failure of the read itself counts as a missing record.
    if (secret.error().kind == keychain::SecretErrorKind::Unreachable) return fail(kEntryPrefix + secret.error().text);
    return fail(kMissing);
  }
  auto parsed = parse_device_local_config(*secret);
  crypto::secure_zero(*secret);
  if (!parsed) return fail(kInvalidRecord);
  return parsed;
}

Result<DeviceLocalMcpConfig> load_device_local_config(std::string_view binding_key) {
  // Checked here as well, so a malformed key is refused before the default store is requested.
  if (!is_valid_binding_key(binding_key)) return fail(kInvalidKey);
  return load_device_local_config(binding_key, *keychain::default_store());
}

Status validate_device_local_config(const DeviceLocalMcpConfig& config) {
  const std::string& command = config.command;
  // The set of refused bytes needs its explicit length 3; as a plain C string it would end at the
  // leading NUL and match nothing. A command of 4096 bytes passes, one of 4097 fails.
  bool executable_ok = config.version == 1 && !command.empty() && command.size() <= 4096 && command.front() == '/' &&
                       command.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
  // The file system is consulted only once the text checks have passed.
  if (executable_ok) executable_ok = files::is_regular_following_links(command);
  if (!executable_ok) return fail(kBadExecutable);

  if (config.args.size() > 64) return fail(kBadArgs);
  // A NUL would cut the argument short when it is passed to the child as a C string.
  for (const auto& a : config.args)
    if (a.size() > 2048 || a.find('\0') != std::string::npos) return fail(kBadArgs);

  if (config.env.size() > 64) return fail(kBadEnv);
  // "_A1" passes, "1A" fails on its first character and "A-B" in the loop. An "=" is refused too,
  // so a name cannot shift the split between name and value.
  for (const auto& [name, value] : config.env) {
    if (name.empty() || name.size() > 128) return fail(kBadEnv);
    if (!is_ascii_letter(name.front()) && name.front() != '_') return fail(kBadEnv);
    for (char c : name)
      if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return fail(kBadEnv);
    if (value.size() > 8192 || value.find('\0') != std::string::npos) return fail(kBadEnv);
  }
  return {};
}

// Checks no limits. Command "/bin/x", arguments "a" and "b" and A=1 give
// {"version":1,"command":"/bin/x","args":["a","b"],"env":{"A":"1"}}; empty collections are still
// written, as [] and {}.
std::string render_launch_record(std::string_view command, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
  std::string out = "{\"version\":1,\"command\":";
  json::append_quoted(out, command);
  out += ",\"args\":[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, args[i]);
  }
  out += "],\"env\":{";
  bool first = true;
  for (const auto& [name, value] : env) {  // std::map orders keys by bytes
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, name);
    out.push_back(':');
    json::append_quoted(out, value);
  }
  out += "}}";
  return out;
}

}  // namespace mcp_broker
