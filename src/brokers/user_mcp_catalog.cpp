/*
 * Lists the MCP servers that two other agent tools have configured and imports one of them into
 * the keychain. Reading goes from the provider table to the file's bytes, to a JSON document
 * whatever the file's format, and to definitions held by name; each definition is then hashed with
 * a per-process salt into a fingerprint. The import takes a fingerprint handed out earlier, reads
 * the file afresh and goes on only if the definition still hashes to the same digits, so listing
 * and import must happen in one process run with the salt unchanged.
 */
#include "brokers/user_mcp_catalog.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "brokers/device_local_config.hpp"
#include "brokers/toml_json.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "toolchain/prefixes.hpp"

namespace user_mcp_catalog {

namespace fs = std::filesystem;

FingerprintSalt FINGERPRINT_SALT;

namespace {

constexpr const char* kUnreadable = "User MCP catalog could not be read";
constexpr const char* kNotRegular = "User MCP catalog is not a regular file within the size limit";
constexpr const char* kAmbientReason = "Ambient environment references cannot be imported safely";
constexpr const char* kRemoteReason = "Connect this remote server through Tessivar Integrations";

struct Provider {
  std::string_view name;
  const char* file;
  std::string_view table_key;
};
// The file path is relative to the home folder, and the key names the top-level member that holds
// the servers. A further row also needs its format and its error text chosen in read_catalog,
// which test for one provider by name.
constexpr Provider kProviders[] = {
    {"claude", ".claude.json", "mcpServers"},
    {"codex", ".codex/config.toml", "mcp_servers"},
};

// The pointer leads into the constant table, so it stays valid for the whole program; null means
// an unknown provider.
const Provider* find_provider(std::string_view name) {
  for (const auto& p : kProviders)
    if (p.name == name) return &p;
  return nullptr;
}

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> read_catalog_file(const fs::path& path) {
  auto fd = files::open_regular(path, files::Links::NoFollow);
  if (!fd) {
    // The descriptor was refused; only the message is chosen here.
    struct stat st {};
    // lstat looks at the link itself, so a link gets the "not a regular file" message, while a
    // regular file that could not be opened gets the "could not be read" one. Only a missing path
    // counts as no catalog.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return fail(kUnreadable);
    }
    return fail(S_ISREG(st.st_mode) ? kUnreadable : kNotRegular);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(kUnreadable);
  // An oversized file is refused before its content is read; exactly 16777216 bytes still pass.
  if (static_cast<uint64_t>(st.st_size) > kMaxCatalogBytes) return fail(kNotRegular);
  auto bytes = files::read_to_end(fd->get(), kMaxCatalogBytes);
  if (!bytes) return fail(kUnreadable);
  if (bytes->size() > kMaxCatalogBytes) return fail(kNotRegular);  // it grew while read
  return std::optional<std::string>(std::move(*bytes));
}

// The test groups as (no command or remote), so a definition that has both a command and a url
// counts as remote.
std::string transport_of(const ServerDefinition& d) { return !d.command || d.remote ? "remote" : "stdio"; }

// An entry has a reason exactly when it is not available. Environment references are tested first,
// so a remote server that also has them shows the ambient reason.
UserMcpCatalogEntry entry_for(std::string_view provider, const std::string& name, const ServerDefinition& d) {
  UserMcpCatalogEntry e;
  e.provider = provider;
  e.name = name;
  e.transport = transport_of(d);
  e.fingerprint = fingerprint(provider, name, d);
  e.available = e.transport == "stdio" && !d.has_env_refs;
  if (d.has_env_refs)
    e.reason = kAmbientReason;
  else if (e.transport == "remote")
    e.reason = kRemoteReason;
  return e;
}

Result<std::string> canonical_text(const fs::path& p) {
  auto resolved = files::canonical_or_none(p);
  if (!resolved) return fail("User MCP executable is unavailable");
  return resolved->string();
}

}  // namespace

// The lock covers both the test and the draw, so two threads asking first at once get the same
// salt. A copy is returned, which stays usable after the lock is released.
std::array<uint8_t, 32> FingerprintSalt::bytes() {
  std::lock_guard lock(mutex_);
  if (!salt_) {
    std::array<uint8_t, 32> fresh{};
    crypto::random_bytes(fresh);
    salt_ = fresh;
  }
  return *salt_;
}

// Fingerprints handed out before this call no longer match any computed after it.
void FingerprintSalt::set(const std::array<uint8_t, 32>& salt) {
  std::lock_guard lock(mutex_);
  salt_ = salt;
}

json::Value to_json(const UserMcpCatalogEntry& e) {
  return json::obj({{"provider", e.provider},
                    {"name", e.name},
                    {"transport", e.transport},
                    {"fingerprint", e.fingerprint},
                    {"available", e.available},
                    {"reason", e.reason}});
}

bool is_listed_server_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against 0x20,
    // which would refuse every non-ASCII name. In the two-byte test below, C2 85 is refused while
    // C2 A0, the no-break space, passes.
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// Never fails: a value that is not an object gives an empty definition, which transport_of then
// calls remote because it has no command.
ServerDefinition server_definition(const json::Value& value) {
  ServerDefinition d;
  if (!value.is_object()) return d;
  if (const json::Value* command = value.find("command"); command && command->is_string())
    d.command = command->as_string();
  // Elements that are not strings are dropped and the rest close up: ["-y", 3, "pkg"] gives "-y",
  // "pkg".
  if (const json::Value* args = value.find("args"); args && args->is_array())
    for (const auto& a : args->as_array())
      if (a.is_string()) d.args.push_back(a.as_string());
  // If a key is repeated, its last string value wins.
  if (const json::Value* env = value.find("env"); env && env->is_object())
    for (const auto& m : env->as_object())
      if (m.value.is_string()) d.env.insert_or_assign(m.key, m.value.as_string());
  if (const json::Value* url = value.find("url"); url && url->is_string()) d.remote = true;
  if (const json::Value* refs = value.find("env_vars"); refs && refs->is_array() && refs->size() > 0)
    d.has_env_refs = true;
  return d;
}

Result<Catalog> read_catalog(std::string_view provider_name, const fs::path& home) {
  const Provider* provider = find_provider(provider_name);
  if (!provider) return fail("Unsupported user MCP catalog");
  auto bytes = read_catalog_file(home / provider->file);
  if (!bytes) return fail(bytes.error());
  Catalog catalog;
  if (!*bytes) return catalog;
  // Both parsers yield the same JSON model, so everything below is independent of the file's
  // format. The parser's own error text is replaced by a fixed message.
  Result<json::Value> doc = provider->name == "codex" ? toml_json::parse(**bytes) : json::parse(**bytes);
  if (!doc)
    return fail(provider->name == "codex" ? "Codex user MCP catalog is invalid" : "Claude user MCP catalog is invalid");
  const json::Value* table = doc->is_object() ? doc->find(provider->table_key) : nullptr;
  // A valid document without the server table is an empty catalog, not an error.
  if (!table || !table->is_object()) return catalog;
  for (const auto& server : table->as_object()) {
    // Such a server is left out silently, so an import that asks for it by name reports it as no
    // longer configured.
    if (!is_listed_server_name(server.key)) continue;
    catalog.insert_or_assign(server.key, server_definition(server.value));
  }
  return catalog;
}

// The definition's environment is a sorted map and the members are written in a fixed order, so
// equal definitions give equal text. Each field of ServerDefinition takes part: a field added
// there must be added here too, or a change to it would go unnoticed between review and import.
std::string fingerprint(std::string_view provider, std::string_view name, const ServerDefinition& d) {
  json::Value args = json::Value::array();
  for (const auto& a : d.args) args.push(a);
  json::Value env = json::Value::object();
  for (const auto& [key, value] : d.env) env.as_object().push_back({key, json::Value(value)});
  json::Value doc = json::obj({{"provider", provider},
                               {"name", name},
                               {"command", d.command},
                               {"args", std::move(args)},
                               {"env", std::move(env)},
                               {"remote", d.remote},
                               {"has_env_refs", d.has_env_refs}});
  auto salt = FINGERPRINT_SALT.bytes();
  crypto::Sha256 hash;
  // The salt goes in first, so the same definition gets different digits in another process run.
  hash.update(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
  hash.update(doc.dump());
  auto digest = hash.finish();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::vector<UserMcpCatalogEntry>> discover(std::string_view provider, const fs::path& home) {
  auto catalog = read_catalog(provider, home);
  if (!catalog) return fail(catalog.error());
  std::vector<UserMcpCatalogEntry> out;
  out.reserve(catalog->size());
  for (const auto& [name, definition] : *catalog) out.push_back(entry_for(provider, name, definition));
  return out;
}

// A missing file adds no entries, but one that cannot be read or parsed fails the whole listing,
// even when the other was read well.
Result<std::vector<UserMcpCatalogEntry>> discover_user_mcp_catalog() {
  auto home = files::home_dir();
  if (!home) return fail("Home directory unavailable");
  auto claude = discover("claude", *home);
  if (!claude) return fail(claude.error());
  auto codex = discover("codex", *home);
  if (!codex) return fail(codex.error());
  for (auto& e : *codex) claude->push_back(std::move(e));
  return claude;
}

Result<std::string> resolve_command(std::string_view command) {
  // The length is given explicitly because the set begins with a NUL, at which a plain C string
  // would end, leaving nothing to search for.
  if (command.empty() || command.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return fail("User MCP command is invalid");
  if (command.front() == '/') return canonical_text(fs::path(command));
  // Anything with a slash that is not absolute stops here, such as "./server" or "bin/server", so
  // the search below joins a single name to each folder.
  if (command.find('/') != std::string_view::npos) return fail("Relative user MCP executable paths are unsupported");

  std::vector<fs::path> dirs;
  // An empty entry, which shells take as the current folder, is skipped as well; testing for it
  // first also keeps front() off an empty view.
  if (const char* path = std::getenv("PATH"))
    for (std::string_view entry : text::split(path, ':'))
      // A relative entry would search the desktop's working folder.
      if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
  for (const auto& bin : toolchain::toolchain_bin_dirs()) dirs.push_back(bin);
  dirs.emplace_back("/usr/bin");
  dirs.emplace_back("/bin");
  // The first folder that holds the name decides, so the order of the list is the precedence.
  for (const auto& dir : dirs) {
    fs::path candidate = dir / command;
    if (files::is_regular_following_links(candidate)) return canonical_text(candidate);
  }
  return fail("User MCP executable is unavailable");
}

std::string new_binding_key() {
  std::array<uint8_t, 16> b{};
  crypto::random_bytes(b);
  // The high half of this byte is the version and the top two bits of byte 8 are the variant: 0xab
  // becomes 0x4b here, and 0xff becomes 0xbf there. The third group therefore starts with 4 and
  // the fourth with 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = text::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // The 32 digits are cut after 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<std::string> import_user_mcp_server_into(const std::string& provider, const std::string& name,
                                                const std::string& expected_fingerprint, keychain::SecretStore& store) {
  auto home = files::home_dir();
  if (!home) return fail("Home directory unavailable");
  auto catalog = read_catalog(provider, *home);
  if (!catalog) return fail(catalog.error());
  auto it = catalog->find(name);
  if (it == catalog->end()) return fail("User MCP server is no longer configured");
  ServerDefinition& definition = it->second;
  // Same length and bytes: the comparison is exact and case-sensitive.
  if (fingerprint(provider, name, definition) != expected_fingerprint)
    return fail("User MCP catalog changed; review its servers again");
  // These are the conditions under which entry_for marks an entry unavailable, tested again
  // because a caller can pass the fingerprint of any listed entry.
  if (definition.remote || !definition.command || definition.has_env_refs)
    return fail("This user MCP server cannot be imported as local stdio");
  auto command = resolve_command(*definition.command);
  if (!command) return fail(command.error());

  std::string record = mcp_broker::render_launch_record(*command, definition.args, definition.env);
  // The record now holds its own rendering of the values, so this must stay after
  // render_launch_record, which would otherwise receive wiped text.
  for (auto& [key, value] : definition.env) crypto::secure_zero(value);
  std::string binding_key = new_binding_key();
  auto written = store.write(mcp_broker::kLocalMcpService, mcp_broker::local_mcp_account(binding_key), record);
  // Wiped before the result is looked at, so that a failed write clears the record too.
  crypto::secure_zero(record);
  if (!written) {
    // The platform's own texts are dropped.
    if (written.error().kind == keychain::SecretErrorKind::Unreachable) return fail("Device Keychain is unavailable");
    return fail("Device MCP configuration could not be saved to Keychain");
  }
  // The keychain account is derived from this key, so the caller needs it to find the record
  // again.
  return binding_key;
}

Result<std::string> import_user_mcp_server(const std::string& provider, const std::string& name,
                                           const std::string& expected_fingerprint) {
  return import_user_mcp_server_into(provider, name, expected_fingerprint, *keychain::default_store());
}

}  // namespace user_mcp_catalog
