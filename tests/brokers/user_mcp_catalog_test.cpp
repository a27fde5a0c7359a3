// The user MCP catalog of Claude Code and Codex, its fingerprints and the
// import of a reviewed server as a device-local launch record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "brokers/device_local_config.hpp"
#include "brokers/user_mcp_catalog.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "identity/store_fakes.hpp"
#include "support/test_support.hpp"
#include "toolchain/prefixes.hpp"

namespace {

using namespace user_mcp_catalog;
namespace fs = std::filesystem;
using testing_support::test_home;
using testing_support::write_text;

// Drops the salted fingerprint so that the rest can be compared as literal text. A failed result
// becomes one "error: ..." string, which shows in the test output and never looks like an empty
// catalog.
std::vector<std::string> entries_json(const Result<std::vector<UserMcpCatalogEntry>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error()};
  for (const auto& e : *r) {
    auto v = to_json(e);
    v.erase("fingerprint");
    out.push_back(v.dump());
  }
  return out;
}

// `servers_json` goes in unescaped as the value of "mcpServers", so it must be a complete JSON
// value. The "numStartups" key beside it stands for other settings that the reader has to ignore.
void write_claude(std::string_view servers_json) {
  write_text(test_home() / ".claude.json", R"({"numStartups":3,"mcpServers":)" + std::string(servers_json) + "}");
}
// Writes the text as it stands, replacing the whole file, so that a test can also supply broken
// TOML.
void write_codex(std::string_view toml) { write_text(test_home() / ".codex" / "config.toml", toml); }

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string key;
  std::optional<std::string> old;
  // The old value is copied before the variable changes. A `value` of nullopt unsets the variable
  // for the life of the guard.
  EnvGuard(std::string k, const std::optional<std::string>& value) : key(std::move(k)) {
    if (const char* v = ::getenv(key.c_str())) old = v;
    value ? (void)::setenv(key.c_str(), value->c_str(), 1) : (void)::unsetenv(key.c_str());
  }
  // An empty `old` means the variable was not set before, so it is unset again and not left as an
  // empty string.
  ~EnvGuard() { old ? (void)::setenv(key.c_str(), old->c_str(), 1) : (void)::unsetenv(key.c_str()); }
};

// The destructor passes nullopt and not the prefixes that were set before, so an inner guard would
// also end the effect of an outer one.
struct PrefixGuard {
  explicit PrefixGuard(std::vector<fs::path> prefixes) { toolchain::set_toolchain_prefixes(std::move(prefixes)); }
  ~PrefixGuard() { toolchain::set_toolchain_prefixes(std::nullopt); }
};

// Missing files are no error. A failure would give one "error: ..." element, so a size of 0 proves
// both success and emptiness.
TEST(UserMcpCatalog, NoFilesNoEntries) { EXPECT_EQ(entries_json(discover_user_mcp_catalog()).size(), 0u); }

TEST(UserMcpCatalog, TransportsAvailabilityAndReasons) {
  // The names are out of order on purpose: the listing is expected sorted by name within a
  // provider, with claude before codex.
  write_claude(R"({
    "zeta": {"command": "node", "args": ["a", 1, "b"], "env": {"K": "v", "N": 3}},
    "both": {"command": "node", "url": "https://x.example/mcp"},
    "array-command": {"command": ["node"]},
    "ambient": {"command": "node", "env_vars": ["TOKEN"]},
    "no-ambient": {"command": "node", "env_vars": []},
    "remote-ambient": {"url": "https://x.example", "env_vars": [1]},
    "not-an-object": 7
  })");
  // The env sub-table must stay between the two servers, because a TOML table header applies to
  // every key up to the next header.
  write_codex(R"(
[mcp_servers.files]
command = "npx"
args = ["-y", "server"]
[mcp_servers.files.env]
ROOT = "/srv"

[mcp_servers.web]
url = "https://w.example/mcp"
)");
  // The reasons carry their own JSON quotes, since `e` pastes `reason` in unquoted so that "null"
  // can stand for the JSON null.
  const std::string remote = R"("Connect this remote server through Tessivar Integrations")";
  const std::string ambient = R"("Ambient environment references cannot be imported safely")";
  auto e = [](std::string provider, std::string name, std::string transport, bool available, std::string reason) {
    return R"({"provider":")" + provider + R"(","name":")" + name + R"(","transport":")" + transport +
           R"(","available":)" + (available ? "true" : "false") + R"(,"reason":)" + reason + "}";
  };
  // A url beside a command makes the server remote, and so does a command that is not a string. A
  // non-empty env_vars gives the ambient reason even on a remote server and even when its item is
  // the number 1, while an empty list leaves the server available.
  EXPECT_EQ(entries_json(discover_user_mcp_catalog()), (std::vector<std::string>{
                                                           e("claude", "ambient", "stdio", false, ambient),
                                                           e("claude", "array-command", "remote", false, remote),
                                                           e("claude", "both", "remote", false, remote),
                                                           e("claude", "no-ambient", "stdio", true, "null"),
                                                           e("claude", "not-an-object", "remote", false, remote),
                                                           e("claude", "remote-ambient", "remote", false, ambient),
                                                           e("claude", "zeta", "stdio", true, "null"),
                                                           e("codex", "files", "stdio", true, "null"),
                                                           e("codex", "web", "remote", false, remote),
                                                       }));
  auto catalog = read_catalog("claude", test_home());
  ASSERT_TRUE(catalog);
  // The listing shows neither arguments nor environment, so the definitions are read directly.
  // Values that are not strings are dropped one by one: ["a", 1, "b"] becomes a, b, and N: 3
  // disappears while K stays.
  EXPECT_EQ(catalog->at("zeta").args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(catalog->at("zeta").env, (std::map<std::string, std::string>{{"K", "v"}}));
  auto codex = read_catalog("codex", test_home());
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->at("files").env, (std::map<std::string, std::string>{{"ROOT", "/srv"}}));
  EXPECT_EQ(read_catalog("cursor", test_home()).error(), "Unsupported user MCP catalog");
}

TEST(UserMcpCatalog, NamesAndWhereServersAreRead) {
  // Names of 80 and 81 letters sit on either side of the length limit. The other names try a tab,
  // U+007F, U+0085, a non-ASCII letter and the empty name.
  std::string n80(80, 'n'), n81(81, 'n');
  write_claude(R"({")" + n80 + R"(": {"command": "a"}, ")" + n81 + R"(": {"command": "a"},
    "tab\there": {"command": "a"}, "del\u007f": {"command": "a"}, "c1\u0085": {"command": "a"},
    "caf\u00e9 ok": {"command": "a"}, "": {"command": "a"}})");
  auto catalog = read_catalog("claude", test_home());
  ASSERT_TRUE(catalog) << catalog.error();
  std::vector<std::string> names;
  for (const auto& [name, d] : *catalog) names.push_back(name);
  // A server with a refused name is left out without failing the file. Of the seven names two
  // remain: the 80-letter one and the one with é, which is held as the UTF-8 bytes C3 A9.
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xc3\xa9 ok", n80}));

  // Only the top-level table counts.
  write_text(test_home() / ".claude.json", R"({"projects":{"/p":{"mcpServers":{"deep":{"command":"x"}}}}})");
  // Well-formed JSON of an unexpected shape gives an empty catalog and not an error, whether the
  // table is missing at the top, is an array, or the whole document is an array.
  EXPECT_TRUE(read_catalog("claude", test_home())->empty());
  write_text(test_home() / ".claude.json", R"({"mcpServers":[1]})");
  EXPECT_TRUE(read_catalog("claude", test_home())->empty());
  write_text(test_home() / ".claude.json", R"([1])");
  EXPECT_TRUE(read_catalog("claude", test_home())->empty());
}

TEST(UserMcpCatalog, FilesMustBeRegularWithinTheLimitAndValid) {
  const std::string not_regular = "User MCP catalog is not a regular file within the size limit";
  auto claude = test_home() / ".claude.json";
  auto target = test_home() / "elsewhere.json";
  write_text(target, R"({"mcpServers":{}})");
  // The target is a valid catalog, so the refusal comes from the link itself: the file is not read
  // through a symlink.
  fs::create_symlink(target, claude);
  EXPECT_EQ(discover_user_mcp_catalog().error(), not_regular);
  fs::remove(claude);
  // A plain open of a FIFO for reading waits until a writer appears, and none does here, so a
  // reader without a check for this would hang the test.
  ASSERT_EQ(::mkfifo(claude.c_str(), 0600), 0);  // never blocks the listing
  EXPECT_EQ(discover_user_mcp_catalog().error(), not_regular);
  fs::remove(claude);
  fs::create_directory(claude);
  EXPECT_EQ(discover_user_mcp_catalog().error(), not_regular);
  fs::remove(claude);

  // Builds a valid catalog of exactly `total` bytes: the head, the padding, then two closing
  // characters, which are the 2 in the subtraction. `total` must be at least head.size() + 2, or
  // the unsigned difference wraps.
  auto sized = [](size_t total) {
    std::string head = R"({"mcpServers":{"s":{"command":"x"}},"pad":")";
    return head + std::string(total - head.size() - 2, 'p') + "\"}";
  };
  // The limit is inclusive: kMaxCatalogBytes bytes are still read, and one more is refused with
  // the same message as a file of the wrong kind.
  write_text(claude, sized(kMaxCatalogBytes));
  EXPECT_EQ(entries_json(discover_user_mcp_catalog()).size(), 1u);
  write_text(claude, sized(kMaxCatalogBytes + 1));
  EXPECT_EQ(discover_user_mcp_catalog().error(), not_regular);

  // The Claude file is made valid again so that the next errors can only come from the Codex file.
  // One bad file fails the whole listing; the good one's servers are not returned.
  write_text(claude, R"({"mcpServers":{"s":{"command":"x"}}})");
  write_codex("[mcp_servers.x\ncommand = ");
  EXPECT_EQ(discover_user_mcp_catalog().error(), "Codex user MCP catalog is invalid");
  // The TOML syntax is right here, but the byte FF never occurs in UTF-8, so the file counts as
  // invalid.
  write_codex("[mcp_servers.x]\ncommand = \"\xff\"\n");
  EXPECT_EQ(discover_user_mcp_catalog().error(), "Codex user MCP catalog is invalid");
  // The Codex file goes first, so that the error expected next can only be about the Claude file,
  // where text follows a complete JSON value.
  fs::remove(test_home() / ".codex" / "config.toml");
  write_text(claude, R"({"mcpServers":{}} trailing)");
  EXPECT_EQ(discover_user_mcp_catalog().error(), "Claude user MCP catalog is invalid");

  // A folder in the way of the Codex file cannot be read.
  fs::remove(claude);
  // With .codex as a plain file, the path to config.toml runs through something that is not a
  // folder. That is reported as an error, unlike a file that is simply absent.
  fs::remove_all(test_home() / ".codex");
  write_text(test_home() / ".codex", "a file");
  EXPECT_EQ(discover_user_mcp_catalog().error(), "User MCP catalog could not be read");
}

TEST(UserMcpCatalog, FingerprintIsTheSaltedHashOfTheDefinition) {
  // A known salt makes the hash reproducible outside the program. The bytes run 1, 8, 15 up to 31
  // * 7 + 1 = 218, so a reordered or shortened salt would change the result.
  std::array<uint8_t, 32> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);
  FINGERPRINT_SALT.set(salt);
  // The name breaks the listing rule (U+0001); the hash is taken all the same.
  ServerDefinition definition{.command = "/bin/x", .args = {"1"}, .env = {{"B", "2"}, {"A", "1"}}};
  std::string got = fingerprint("claude", "a\"b\\c\x01\xc3\xa9", definition);

  auto dir = testing_support::make_temp_dir("fp");
  std::string expected_json =
      R"({"provider":"claude","name":"a\"b\\c\u0001é","command":"/bin/x","args":["1"],"env":{"A":"1","B":"2"},"remote":false,"has_env_refs":false})";
  // The 32 raw salt bytes come directly before the JSON, with nothing in between.
  write_text(dir / "input", std::string(reinterpret_cast<const char*>(salt.data()), salt.size()) + expected_json);
  // An outside tool computes the expected hash, so the test does not check the code against
  // itself. Its output begins with 64 lower-case hex digits, followed by the file name.
  auto sum = testing_support::sh("sha256sum " + (dir / "input").string());
  ASSERT_EQ(sum.code, 0);
  EXPECT_EQ(got, sum.out.substr(0, 64));
  // The same through a listed file.
  write_claude(R"({"q\"b\\\u00e9": {"command": "/bin/x", "env": {"N": 1}}})");
  auto listed = discover("claude", test_home());
  ASSERT_TRUE(listed && listed->size() == 1);
  write_text(
      dir / "input",
      std::string(reinterpret_cast<const char*>(salt.data()), salt.size()) +
          R"({"provider":"claude","name":"q\"b\\é","command":"/bin/x","args":[],"env":{},"remote":false,"has_env_refs":false})");
  EXPECT_EQ(listed->front().fingerprint,
            testing_support::sh("sha256sum " + (dir / "input").string()).out.substr(0, 64));

  // Each call replaces the whole catalog with one server, so front() is that server.
  auto fp = [](std::string_view servers) {
    write_claude(servers);
    return discover("claude", test_home())->front().fingerprint;
  };
  // Order counts only where it has meaning: swapped JSON keys and swapped env entries keep the
  // fingerprint, while swapped arguments or a changed value give another.
  std::string base = fp(R"({"s": {"command": "x", "args": ["1", "2"], "env": {"A": "1", "B": "2"}}})");
  EXPECT_EQ(fp(R"({"s": {"env": {"B": "2", "A": "1"}, "args": ["1", "2"], "command": "x"}})"), base);
  EXPECT_NE(fp(R"({"s": {"command": "x", "args": ["2", "1"], "env": {"A": "1", "B": "2"}}})"), base);
  EXPECT_NE(fp(R"({"s": {"command": "x", "args": ["1", "2"], "env": {"A": "1", "B": "3"}}})"), base);
  ServerDefinition local;
  local.command = "x";
  ServerDefinition remote = local;
  remote.remote = true;
  // Two equal definitions still differ by provider, and the remote flag alone also changes the
  // hash.
  EXPECT_NE(fingerprint("codex", "s", local), fingerprint("claude", "s", local));
  EXPECT_NE(fingerprint("claude", "s", remote), fingerprint("claude", "s", local));
}

TEST(UserMcpCatalog, BindingKeysAreVersionFourUuids) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a UUID.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key = new_binding_key();
    EXPECT_TRUE(std::regex_match(key, uuid)) << key;
    // The broker that later loads the record has its own check of keys, so each generated key must
    // pass that one too.
    EXPECT_TRUE(mcp_broker::is_valid_binding_key(key));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UserMcpCatalog, ResolvingCommands) {
  auto dir = testing_support::make_temp_dir("cmds");
  auto first = dir / "first";
  auto brew = dir / "brew";
  fs::create_directories(first);
  fs::create_directories(brew / "bin");
  fs::create_directories(dir / "real");
  write_text(dir / "real" / "tool", "#!/bin/sh\n");  // execute permission plays no part
  // The tool is reached through a link, so the expected results show that the answer is the
  // canonical target and not the path where it was found.
  fs::create_symlink(dir / "real" / "tool", brew / "bin" / "tool");
  write_text(first / "shadow", "");
  // This folder comes first in the search order and has the same name as a file in the prefix's
  // bin, so the search has to pass over it and go on.
  fs::create_directory(first / "dir-named");
  write_text(brew / "bin" / "dir-named", "");
  // Besides two absolute folders, PATH holds a relative entry and, between the two colons, an
  // empty one, which POSIX lookups take as the working folder.
  EnvGuard path("PATH", "relative:" + first.string() + "::/usr/bin");
  PrefixGuard prefixes({brew});
  auto canon = [](const fs::path& p) { return fs::canonical(p).string(); };

  EXPECT_EQ(*resolve_command("tool"), canon(dir / "real" / "tool"));  // found only in the prefix's bin
  EXPECT_EQ(*resolve_command("shadow"), canon(first / "shadow"));
  EXPECT_EQ(*resolve_command("dir-named"), canon(brew / "bin" / "dir-named"));  // a folder is no file
  EXPECT_EQ(*resolve_command((brew / "bin" / "tool").string()), canon(dir / "real" / "tool"));
  // A path that is already absolute is only made canonical. The check for a regular file belongs
  // to the search by bare name.
  EXPECT_EQ(*resolve_command(dir.string() + "/real/../real"), canon(dir / "real"));  // folders pass here
  for (std::string relative : {"./bin/x", "bin/x", "../x"})
    EXPECT_EQ(resolve_command(relative).error(), "Relative user MCP executable paths are unsupported") << relative;
  for (std::string missing : {std::string("no-such-tool-anywhere"), (dir / "missing").string()})
    EXPECT_EQ(resolve_command(missing).error(), "User MCP executable is unavailable") << missing;
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it would
  // end after "a".
  for (std::string invalid : {std::string(), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(resolve_command(invalid).error(), "User MCP command is invalid");

  // A relative PATH entry never searches the working folder.
  write_text(fs::current_path() / "cwd-only-tool-g38", "");
  EXPECT_EQ(resolve_command("cwd-only-tool-g38").error(), "User MCP executable is unavailable");
  fs::remove(fs::current_path() / "cwd-only-tool-g38");
}

class UserMcpImport : public testing::Test {
 protected:
  // Takes the place of the device's secret store, so a test can read back what was written, count
  // the calls and make the next one fail.
  identity_test::FakeStore store;
  fs::path tool = testing_support::make_temp_dir("bin") / "tool";

  void SetUp() override { write_text(tool, "#!/bin/sh\n"); }
  // Gets the fingerprint through the listing, as a reviewing user would. The "error: ..." and
  // "missing" answers are no hex digests, so an import given one of them is refused.
  std::string fingerprint_of(const std::string& provider, const std::string& name) {
    auto entries = discover(provider, test_home());
    if (!entries) return "error: " + entries.error();
    for (const auto& e : *entries)
      if (e.name == name) return e.fingerprint;
    return "missing";
  }
  Result<std::string> import(const std::string& provider, const std::string& name, const std::string& fp) {
    return import_user_mcp_server_into(provider, name, fp, store);
  }
};

TEST_F(UserMcpImport, StoresTheRecordUnderAFreshKey) {
  // The args hold a number and env holds a number and a boolean; these three must not reach the
  // stored record.
  write_claude(R"({"s": {"command": ")" + tool.string() +
               R"(", "args": ["--x", 5, "y"], "env": {"Z": "1", "A": "2", "N": 3, "B": false}}})");
  std::string fp = fingerprint_of("claude", "s");
  auto key = import("claude", "s", fp);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(
      std::regex_match(*key, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  auto record = store.backing().read("com.tessivar.desktop.local-mcp", "device-mcp-v1:" + *key);
  ASSERT_TRUE(record);
  // The record holds the canonical path of the tool, the string arguments in their order and the
  // string variables sorted by name.
  EXPECT_EQ(*record, R"({"version":1,"command":")" + fs::canonical(tool).string() +
                         R"(","args":["--x","y"],"env":{"A":"2","Z":"1"}})");
  // Twice is two records.
  auto again = import("claude", "s", fp);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *key);

  // The launch limits are left to the start: 65 arguments are stored.
  std::string many = "[";
  // Writes the comma before every element but the first, giving ["a","a",...] with 65 elements.
  for (int i = 0; i < 65; ++i) many += (i ? ",\"a\"" : "\"a\"");
  write_codex("[mcp_servers.big]\ncommand = \"" + tool.string() + "\"\nargs = " + many + "]\n");
  auto big = import("codex", "big", fingerprint_of("codex", "big"));
  ASSERT_TRUE(big) << big.error();
  auto loaded = mcp_broker::load_device_local_config(*big, store);
  ASSERT_TRUE(loaded);
  // Loading gives the record back; only the separate validation refuses its 65 arguments. An
  // import that succeeded is therefore no promise that the server can start.
  EXPECT_EQ(mcp_broker::validate_device_local_config(*loaded).error(), "device-local MCP arguments are invalid");
}

TEST_F(UserMcpImport, RefusalsInTheirOrder) {
  const std::string changed = "User MCP catalog changed; review its servers again";
  write_claude(R"({"s": {"command": ")" + tool.string() + R"(", "env": {"T": "1"}},
    "remote": {"url": "https://x.example"}, "bare": {"args": []}, "ambient": {"command": "x", "env_vars": ["T"]},
    "rel": {"command": "./bin/x"}, "gone": {"command": "/no/such/tool"}})");
  std::string fp = fingerprint_of("claude", "s");
  // Changes only the case of the hex letters, to show that fingerprints are compared exactly.
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(import("claude", "s", upper).error(), changed);
  EXPECT_EQ(import("claude", "s", fp.substr(1)).error(), changed);
  EXPECT_EQ(import("claude", "s", fingerprint_of("codex", "s")).error(), changed);
  // The fingerprint belongs to another server, yet the answer is about the missing name: the name
  // is looked up before fingerprints are compared.
  EXPECT_EQ(import("claude", "missing", fp).error(), "User MCP server is no longer configured");
  EXPECT_EQ(import("kiro", "s", fp).error(), "Unsupported user MCP catalog");
  // Each import passes the server's own current fingerprint, so the refusal comes from the
  // definition: a url, no command, or a reference to ambient variables.
  for (std::string name : {"remote", "bare", "ambient"})
    EXPECT_EQ(import("claude", name, fingerprint_of("claude", name)).error(),
              "This user MCP server cannot be imported as local stdio")
        << name;
  // The command is resolved only after the fingerprint and the kind of server have passed, so
  // these two need correct fingerprints to reach their errors.
  EXPECT_EQ(import("claude", "rel", fingerprint_of("claude", "rel")).error(),
            "Relative user MCP executable paths are unsupported");
  EXPECT_EQ(import("claude", "gone", fingerprint_of("claude", "gone")).error(), "User MCP executable is unavailable");

  // An edited value changes the fingerprint; listing again gives the new one.
  write_claude(R"({"s": {"command": ")" + tool.string() + R"(", "env": {"T": "2"}}})");
  EXPECT_EQ(import("claude", "s", fp).error(), changed);
  EXPECT_TRUE(import("claude", "s", fingerprint_of("claude", "s")));

  // A new salt (a restart) never matches a kept fingerprint.
  std::string kept = fingerprint_of("claude", "s");
  std::array<uint8_t, 32> salt{};
  crypto::random_bytes(salt);
  FINGERPRINT_SALT.set(salt);
  EXPECT_EQ(import("claude", "s", kept).error(), changed);

  // Without the file the catalog is empty, so the server counts as no longer configured, although
  // the fingerprint is stale as well.
  fs::remove(test_home() / ".claude.json");
  EXPECT_EQ(import("claude", "s", kept).error(), "User MCP server is no longer configured");
  // Only the import after the edit succeeded. The single write shows that every refusal came
  // before the store was touched.
  EXPECT_EQ(store.calls(identity_test::Op::Write), 1);
}

TEST_F(UserMcpImport, StoreFailures) {
  write_claude(R"({"s": {"command": ")" + tool.string() + R"("}})");
  std::string fp = fingerprint_of("claude", "s");
  // The injected failure covers one write, so each import needs its own. An unreachable store and
  // a refused write give different messages, and neither passes on the store's own detail.
  store.fail_next(identity_test::Op::Write, keychain::SecretError::unreachable("no bus"));
  EXPECT_EQ(import("claude", "s", fp).error(), "Device Keychain is unavailable");
  store.fail_next(identity_test::Op::Write, keychain::SecretError::failure("denied"));
  EXPECT_EQ(import("claude", "s", fp).error(), "Device MCP configuration could not be saved to Keychain");
  // The fingerprint was taken earlier, while HOME was still set. Without it, both import and
  // listing stop before any catalog is read.
  EnvGuard home("HOME", std::nullopt);
  EXPECT_EQ(import("claude", "s", fp).error(), "Home directory unavailable");
  EXPECT_EQ(discover_user_mcp_catalog().error(), "Home directory unavailable");
}

}  // namespace
