#pragma once
// Agent tools for the probe tests: copies of the fixture tool in a bin folder
// first on PATH, each steered by a scenario, and the probe results written
// with the test's folders replaced by $BIN and $HOME so they can be compared
// whole.
#include <string>

#include "discovery_fixture.hpp"
#include "local_harness/discovery/account_identity.hpp"
#include "local_harness/records.hpp"
#include "support/fixture_tool.hpp"

namespace discovery_tests {

using testing_support::FixtureTool;

// A scenario answering by the tool's first arguments: `cases` is the body of
// a shell `case "$*" in ... esac`.
inline std::string by_args(const std::string& cases) { return "case \"$*\" in\n" + cases + "\nesac\n"; }

// The Codex app server answering the handshake, then `account` as the result
// of its one request.
inline std::string codex_app_server(const std::string& account) {
  return "read -r l; printf '%s\\n' '{\"id\":1,\"result\":{}}'; read -r l; read -r l; printf '%s\\n' "
         "'{\"id\":2,\"result\":" +
         account + "}'";
}

inline std::string codex_scenario(const std::string& account, const std::string& login_status = "exit 0") {
  return by_args("--version) echo 'codex-cli 0.169.0' ;;\n*app-server*) " + codex_app_server(account) +
                 " ;;\n*login\\ status*) " + login_status + " ;;");
}

// `claude auth status --json` as the real CLI answers it signed out: the
// status document on standard output, nothing on standard error, status 1.
inline const std::string kClaudeSignedOutStatus =
    "printf '{\\n  \"loggedIn\": false,\\n  \"authMethod\": \"none\",\\n  \"apiProvider\": \"firstParty\"\\n}\\n'; "
    "exit 1";

class ProbeWorld : public DiscoveryWorld {
 protected:
  void SetUp() override {
    DiscoveryWorld::SetUp();
    bin = outside / "bin";
    fs::create_directories(bin);
    set_path(bin.string() + ":/usr/bin:/bin");
  }

  FixtureTool tool(const std::string& name, const std::string& scenario = "") const {
    return FixtureTool(bin, name, scenario);
  }

  // The result as JSON text with the test's folders named $BIN and $HOME.
  std::string golden(const local_harness::HarnessProbeResult& r) const {
    std::string s = local_harness::to_json(r).dump();
    replace_all(s, fs::canonical(bin).string(), "$BIN");
    replace_all(s, bin.string(), "$BIN");
    replace_all(s, home.string(), "$HOME");
    return s;
  }
  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }

  fs::path bin;
};

// An unqualified profile as JSON text.
inline std::string unqualified(const std::string& provider, const std::string& source, const std::string& reason) {
  return R"({"version":1,"state":"unqualified","provider":")" + provider +
         R"(","profile_id":null,"display_label":null,"subscription_label":null,"source":")" + source +
         R"(","reason":")" + reason + R"("})";
}

}  // namespace discovery_tests
