// Launch records of device-local MCP servers: the key rule, the keychain
// address, the strict reader, the limits and the writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "brokers/device_local_config.hpp"
#include "identity/store_fakes.hpp"
#include "local_server_fixture.hpp"

namespace {

using namespace mcp_broker;
namespace fs = std::filesystem;

constexpr const char* kKey = "0123abcd-ef01-4a23-8b45-6789abcdef01";

// A key is 36 characters: hexadecimal digits of either case in groups of 8, 4, 4, 4 and 12 with
// hyphens between. The fourth case has the right length but a digit where the first hyphen
// belongs.
TEST(LaunchRecord, BindingKeyRule) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {kKey, true},
      {"0123ABCD-EF01-4A23-8B45-6789ABCDEF01", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not checked
      {"0123abcd0ef01-4a23-8b45-6789abcdef01", false},
      {"0123abcdef014a238b456789abcdef01", false},
      {"{0123abcd-ef01-4a23-8b45-6789abcdef01}", false},
      {"0123abcd-ef01-4a23-8b45-6789abcdef0g", false},
      {"0123abcd-ef01-4a23-8b45-6789abcdef0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_binding_key(c.key), c.valid) << c.key;
  // The account keeps the key's letter case, so two spellings of one key are two addresses.
  EXPECT_EQ(local_mcp_account("0123ABCD-EF01-4A23-8B45-6789ABCDEF01"),
            "device-mcp-v1:0123ABCD-EF01-4A23-8B45-6789ABCDEF01");
}

TEST(LaunchRecord, LoadingReadsTheAddressAndRefusesWhatIsNotTheRecord) {
  identity_test::FakeStore store;
  // Writes straight to the fake's backing under a spelled-out service and account, so a successful
  // load also proves that the loader reads this exact address.
  auto put = [&](std::string_view text) {
    (void)store.backing().write("com.tessivar.desktop.local-mcp", std::string("device-mcp-v1:") + kKey, text);
  };
  // Leaving out args and env is allowed and gives empty containers.
  put(R"({"version":1,"command":"/bin/true"})");
  auto minimal = load_device_local_config(kKey, store);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->version, 1);
  EXPECT_EQ(minimal->command, "/bin/true");
  EXPECT_TRUE(minimal->args.empty());
  EXPECT_TRUE(minimal->env.empty());
  EXPECT_TRUE(validate_device_local_config(*minimal));

  // Member order and surrounding blanks do not matter, and an empty argument is kept as an
  // argument.
  put(R"( {"env":{"B":"2","A":"1"},"args":["x",""],"command":"/bin/true","version":1} )");
  auto full = load_device_local_config(kKey, store);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->args, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(full->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));

  const std::string invalid = "device-local MCP Keychain configuration is invalid";
  // Each text breaks the format in one way: a version that is no small whole number (256, "1",
  // 1.0, -1, null), an unknown or repeated member, anything after the object, null or a wrong
  // element type for args or env, a missing member, or no object at all. All share one error text,
  // so the message does not tell which.
  for (std::string_view text : {
           R"({"version":256,"command":"/bin/true"})",
           R"({"version":"1","command":"/bin/true"})",
           R"({"version":1.0,"command":"/bin/true"})",
           R"({"version":-1,"command":"/bin/true"})",
           R"({"version":null,"command":"/bin/true"})",
           R"({"version":1,"command":"/bin/true","extra":1})",
           R"({"version":1,"command":"/bin/true","version":1})",
           R"({"version":1,"command":"/bin/true"} x)",
           R"({"version":1,"command":"/bin/true"}{})",
           R"({"version":1,"command":"/bin/true","args":null})",
           R"({"version":1,"command":"/bin/true","args":[1]})",
           R"({"version":1,"command":"/bin/true","env":{"A":1}})",
           R"({"version":1,"command":"/bin/true","env":null})",
           R"({"version":1})",
           R"({"command":"/bin/true"})",
           R"([1,"/bin/true"])",
           "not json",
       }) {
    put(text);
    auto r = load_device_local_config(kKey, store);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), invalid) << text;
  }

  // Version 2 is read and then refused by the limits.
  put(R"({"version":2,"command":"/bin/true"})");
  auto v2 = load_device_local_config(kKey, store);
  ASSERT_TRUE(v2);
  // The command exists, yet an unsupported version is reported with the executable's text, as
  // version and path share one message.
  EXPECT_EQ(validate_device_local_config(*v2).error(), "device-local MCP executable must be an existing absolute file");
}

TEST(LaunchRecord, KeyAndStoreFailuresAndTheirTexts) {
  identity_test::FakeStore store;
  // The key is judged before the store is touched, which the count of zero reads confirms.
  EXPECT_EQ(load_device_local_config("0123abcdef014a238b456789abcdef01", store).error(),
            "device-local MCP binding key is invalid");
  EXPECT_EQ(store.calls(identity_test::Op::Read), 0);

  // Upper case names another item than its lower-case twin.
  (void)store.backing().write("com.tessivar.desktop.local-mcp", std::string("device-mcp-v1:") + kKey,
                              R"({"version":1,"command":"/bin/true"})");
  EXPECT_EQ(load_device_local_config("0123ABCD-EF01-4A23-8B45-6789ABCDEF01", store).error(),
            "device-local MCP configuration is missing from Keychain");

  // An unreachable store is the one failure that shows its own detail. The three in the loop
  // below, a denied access among them, are all reported as a missing configuration.
  store.fail_next(identity_test::Op::Read, keychain::SecretError::unreachable("bus down"));
  EXPECT_EQ(load_device_local_config(kKey, store).error(),
            "device-local MCP Keychain entry: Couldn't access platform secure storage: bus down");
  for (auto error : {keychain::SecretError::not_utf8(), keychain::SecretError::failure("denied"),
                     keychain::SecretError::no_entry()}) {
    store.fail_next(identity_test::Op::Read, error);
    EXPECT_EQ(load_device_local_config(kKey, store).error(), "device-local MCP configuration is missing from Keychain");
  }
}

TEST(LaunchRecord, LimitsInTheirOrder) {
  auto dir = testing_support::make_temp_dir("record");
  testing_support::write_text(dir / "tool", "#!/bin/sh\n");
  // A link to a regular file is accepted as the executable, as the second check shows.
  fs::create_symlink(dir / "tool", dir / "link");
  const std::string exe = "device-local MCP executable must be an existing absolute file";
  const std::string args = "device-local MCP arguments are invalid";
  const std::string env = "device-local MCP environment is invalid";

  // Starts from a record with no arguments and no environment, so a case built on a good command
  // differs from a valid record only in what it sets.
  auto record = [&](std::string command) {
    DeviceLocalMcpConfig c;
    c.version = 1;
    c.command = std::move(command);
    return c;
  };
  auto check = [](const DeviceLocalMcpConfig& c) -> std::string {
    auto r = validate_device_local_config(c);
    return r ? "ok" : r.error();
  };

  EXPECT_EQ(check(record((dir / "tool").string())), "ok");
  EXPECT_EQ(check(record((dir / "link").string())), "ok");
  // In turn: a directory, a relative path, a missing file, an empty text, a real path with a
  // newline added, and a path of 4097 characters.
  for (std::string bad :
       std::vector<std::string>{dir.string(), std::string("tool"), (dir / "missing").string(), std::string(),
                                (dir / "tool").string() + std::string("\n"), "/" + std::string(4096, 'a')})
    EXPECT_EQ(check(record(bad)), exe) << bad;

  auto with_args = [&](std::vector<std::string> a) {
    auto c = record((dir / "tool").string());
    c.args = std::move(a);
    return check(c);
  };
  // The count limit is inclusive: 64 arguments pass and 65 do not.
  EXPECT_EQ(with_args(std::vector<std::string>(64, "a")), "ok");
  EXPECT_EQ(with_args(std::vector<std::string>(65, "a")), args);
  // One argument may have 2048 characters; empty ones and line breaks are allowed too.
  EXPECT_EQ(with_args({std::string(2048, 'a'), "", "line\nfeed\r"}), "ok");
  EXPECT_EQ(with_args({std::string(2049, 'a')}), args);
  // The length 8 keeps the NUL inside the string, and that byte is what gets the argument refused.
  EXPECT_EQ(with_args({std::string("nul\0byte", 8)}), args);

  // A name starts with an ASCII letter or underscore, goes on with letters, digits or underscores,
  // and has 1 to 128 characters. A value may be empty and have up to 8192 characters, but no NUL.
  auto with_env = [&](std::string name, std::string value) {
    auto c = record((dir / "tool").string());
    c.env[std::move(name)] = std::move(value);
    return check(c);
  };
  for (std::string good : std::vector<std::string>{"_PRIVATE", "A1", "a", std::string(128, 'N')})
    EXPECT_EQ(with_env(good, "v"), "ok") << good;
  for (std::string bad : std::vector<std::string>{"1A", "A-B", "", std::string(129, 'N'), "CAF\xc3\x89", "A B"})
    EXPECT_EQ(with_env(bad, "v"), env) << bad;
  EXPECT_EQ(with_env("A", std::string(8192, 'v')), "ok");
  EXPECT_EQ(with_env("A", ""), "ok");
  EXPECT_EQ(with_env("A", std::string(8193, 'v')), env);
  EXPECT_EQ(with_env("A", std::string("a\0b", 3)), env);
  auto many = record((dir / "tool").string());
  // V0 to V64 are 65 distinct and valid names, so only their number can be the reason for the
  // refusal.
  for (int i = 0; i < 65; ++i) many.env["V" + std::to_string(i)] = "x";
  EXPECT_EQ(check(many), env);

  // The executable is judged first, then the arguments.
  auto both = record("relative");
  both.args.assign(65, "a");
  EXPECT_EQ(check(both), exe);
}

TEST(LaunchRecord, WriterIsCompactOrderedAndReadsBack) {
  std::string text = render_launch_record("/usr/bin/node", {"a\"b", "c\\d"},
                                          {{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"\xc3\xa9", "\x01"}});
  EXPECT_EQ(text,
            "{\"version\":1,\"command\":\"/usr/bin/node\",\"args\":[\"a\\\"b\",\"c\\\\d\"],"
            "\"env\":{\"Z\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"\\u0001\"}}");
  // The strict reader must accept what the writer makes, with quotes and backslashes restored.
  auto back = parse_device_local_config(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->args, (std::vector<std::string>{"a\"b", "c\\d"}));
  EXPECT_EQ(back->env.at("a"), "1");
  // Empty args and env are written out, not omitted, although the reader would accept their
  // absence.
  EXPECT_EQ(render_launch_record("/bin/x", {}, {}), R"({"version":1,"command":"/bin/x","args":[],"env":{}})");
}

}  // namespace
