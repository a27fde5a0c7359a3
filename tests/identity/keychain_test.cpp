/*
 * Tests the rules that guard keychain commands and the way they reach the secret store. A command
 * checks the service name, then the account, then whether the service is reserved, and only after
 * that calls the store behind KeychainStore, which also keeps a list of accounts. FakeStore stands
 * in for the platform store: it counts calls and can be told to fail, while its backing store lets
 * a test plant or inspect records without adding to those counts. One environment variable
 * switches off services below the base name, and the tests set it through a scoped helper.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "identity/keychain.hpp"
#include "store_fakes.hpp"

namespace {

using identity_test::FakeStore;
using identity_test::Op;
using keychain::KeychainStore;

constexpr const char* kServiceRefused = "keychain service must use the com.tessivar.desktop namespace";
constexpr const char* kAccountRefused = "keychain account must be a non-empty, single-line value";

// Sets the variable for one scope and removes it at the end, even when an assertion leaves the
// scope early. It does not restore an earlier value, so the variable is unset afterwards.
struct SkipEnv {
  explicit SkipEnv(const char* value) { ::setenv("NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN", value, 1); }
  ~SkipEnv() { ::unsetenv("NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN"); }
};

TEST(Keychain, ServiceNamespaceIsAByteExactPrefixRule) {
  EXPECT_EQ(*keychain::validated_service(std::nullopt), "com.tessivar.desktop");
  struct Case {
    std::string service;
    bool accepted;
  };
  // A name passes if it equals the base or continues it with a dot. com.tessivar.desktopx shares
  // the first 20 bytes, but its next byte is x and not a dot, so it is refused. Case is not folded
  // and blanks are not trimmed.
  const Case cases[] = {
      {"com.tessivar.desktop", true},
      {"com.tessivar.desktop.", true},  // 21 bytes: the base and its dot
      {"com.tessivar.desktop.local-mcp", true},
      {"com.tessivar.desktopx", false},
      {"com.tessivar.desktop-x", false},
      {"Com.tessivar.desktop", false},
      {"com.tessivar.desktoP.x", false},
      {" com.tessivar.desktop", false},
      {"com.tessivar.desktop ", false},
      {"com.tessivar", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = keychain::validated_service(c.service);
    EXPECT_EQ(r.has_value(), c.accepted) << '"' << c.service << '"';
    if (!c.accepted) {
      EXPECT_EQ(r.error(), kServiceRefused);
    }
  }
}

TEST(Keychain, AccountIsOnePrintableLineOfAtMost256Bytes) {
  struct Case {
    std::string account;
    bool accepted;
  };
  const Case cases[] = {
      {"supabase_refresh_token", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string(254, 'a') + "\u00e9", true},   // 256 bytes
      {std::string(255, 'a') + "\u00e9", false},  // 257 bytes
      {"   ", false},
      {"\u3000\u00a0", false},  // Unicode white space only
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\u0085b", false},
      {"a\x7f" "b", false},
      {"a\u009fb", false},
      {"a\u00a0b", true},
      {" padded ", true},
  };
  for (const auto& c : cases) {
    auto r = keychain::validated_account(c.account);
    EXPECT_EQ(r.has_value(), c.accepted) << c.account.size() << " bytes";
    if (c.accepted) {
      // An accepted account comes back unchanged, with its outer blanks, so it names the same
      // record on each later call.
      EXPECT_EQ(*r, c.account);
    } else {
      EXPECT_EQ(r.error(), kAccountRefused);
    }
  }
}

TEST(Keychain, StoreLoadDeleteAndTheAccountList) {
  auto store = std::make_shared<FakeStore>();
  KeychainStore state(store);
  ASSERT_TRUE(keychain::keychain_store(state, " acct ", "", std::nullopt));
  EXPECT_EQ(*store->backing().read("com.tessivar.desktop", " acct "), "") << "the empty secret is stored as given";
  EXPECT_EQ(*keychain::keychain_load(state, " acct ", std::nullopt), "");
  // Naming the base service gives the same record as leaving the service out, so this replaces the
  // empty secret.
  ASSERT_TRUE(keychain::keychain_store(state, " acct ", "s2", std::string("com.tessivar.desktop")));
  ASSERT_TRUE(keychain::keychain_store(state, "other", "x", std::string("com.tessivar.desktop.verification-env")));
  // The list holds account names without their service, and storing " acct " twice adds it once.
  EXPECT_EQ(state.tracked_accounts(), (std::vector<std::string>{" acct ", "other"}));
  EXPECT_EQ(*keychain::keychain_load(state, "other", std::string("com.tessivar.desktop.verification-env")), "x");

  ASSERT_TRUE(keychain::keychain_delete(state, " acct ", std::nullopt));
  EXPECT_EQ(state.tracked_accounts(), (std::vector<std::string>{"other"}));
  EXPECT_EQ(keychain::keychain_load(state, " acct ", std::nullopt).error(), "No matching entry found in secure storage");
  // Deleting an absent record is an error with the same text as a failed load, not a silent
  // success.
  EXPECT_EQ(keychain::keychain_delete(state, " acct ", std::nullopt).error(),
            "No matching entry found in secure storage");

  // The service is judged before the account.
  EXPECT_EQ(keychain::keychain_load(state, "\n", std::string("bad")).error(), kServiceRefused);
  EXPECT_EQ(keychain::keychain_store(state, "\n", "x", std::nullopt).error(), kAccountRefused);

  store->fail_next(Op::Write, keychain::SecretError::failure("disk full"));
  EXPECT_EQ(keychain::keychain_store(state, "third", "x", std::nullopt).error(),
            "keychain set: Platform secure storage failure: disk full");
  // The account is listed only after a successful write, so the failed store leaves no trace of
  // "third".
  EXPECT_EQ(state.tracked_accounts(), (std::vector<std::string>{"other"}));
}

TEST(Keychain, DeviceKeyAndLocalMcpRecordsAreOutOfReach) {
  auto store = std::make_shared<FakeStore>();
  // The records are planted through the backing store, since the commands under test refuse these
  // services and the call counts must stay at zero.
  ASSERT_TRUE(store->backing().write("com.tessivar.desktop.execution-runtime", "device-ed25519-v1", "seed"));
  ASSERT_TRUE(store->backing().write("com.tessivar.desktop.local-mcp", "device-mcp-v1:k", "{}"));
  KeychainStore state(store);
  for (std::string service : {"com.tessivar.desktop.execution-runtime", "com.tessivar.desktop.local-mcp"}) {
    for (std::string account : {"device-ed25519-v1", "device-mcp-v1:k", "anything"}) {
      EXPECT_FALSE(keychain::keychain_load(state, account, service));
      EXPECT_FALSE(keychain::keychain_store(state, account, "evil", service));
      EXPECT_FALSE(keychain::keychain_delete(state, account, service));
    }
  }
  // Zero calls show that the refusal comes before the store is touched, whichever account is
  // named, and so cannot depend on whether a record exists.
  EXPECT_EQ(store->calls(Op::Read) + store->calls(Op::Write) + store->calls(Op::Remove), 0);
  EXPECT_EQ(*store->backing().read("com.tessivar.desktop.execution-runtime", "device-ed25519-v1"), "seed");
  EXPECT_EQ(keychain::keychain_load(state, "x", std::string("com.tessivar.desktop.local-mcp")).error(),
            "keychain service is reserved for the desktop itself and cannot be used by this command");
  // A NUL cannot stand in for the end of a reserved service.
  std::string cut("com.tessivar.desktop.execution-runtime\0x", 40);
  EXPECT_EQ(keychain::keychain_load(state, "device-ed25519-v1", cut).error(), kServiceRefused);
  EXPECT_EQ(keychain::validated_service(std::string("com.tessivar.desktop.\0", 22)).error(), kServiceRefused);
  EXPECT_EQ(store->calls(Op::Read), 0);
  // The account is checked before the reservation.
  EXPECT_EQ(keychain::keychain_load(state, "", std::string("com.tessivar.desktop.local-mcp")).error(), kAccountRefused);
}

TEST(Keychain, SkipVariableKeepsOnlyTheServicesBelowTheBase) {
  auto store = std::make_shared<FakeStore>();
  ASSERT_TRUE(store->backing().write("com.tessivar.desktop", "a", "base"));
  ASSERT_TRUE(store->backing().write("com.tessivar.desktop.x", "a", "below"));
  KeychainStore state(store);
  {
    // Only services below the base are bypassed, so the base record still loads while the variable
    // is set.
    SkipEnv skip("true");
    EXPECT_FALSE(keychain::service_bypassed("com.tessivar.desktop"));
    EXPECT_TRUE(keychain::service_bypassed("com.tessivar.desktop.x"));
    EXPECT_EQ(*keychain::keychain_load(state, "a", std::nullopt), "base");
    EXPECT_EQ(keychain::keychain_load(state, "a", std::string("com.tessivar.desktop.x")).error(),
              "keychain load skipped by NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN");
    EXPECT_EQ(keychain::keychain_store(state, "a", "y", std::string("com.tessivar.desktop.x")).error(),
              "keychain store skipped by NEXT_PUBLIC_DESKTOP_SKIP_KEYCHAIN");
    // A skipped delete reports success where load and store report an error. The unchanged count
    // and the surviving record show that nothing was removed.
    int removes = store->calls(Op::Remove);
    EXPECT_TRUE(keychain::keychain_delete(state, "a", std::string("com.tessivar.desktop.x")));
    EXPECT_EQ(store->calls(Op::Remove), removes);
    EXPECT_EQ(*store->backing().read("com.tessivar.desktop.x", "a"), "below");
  }
  {
    SkipEnv skip("1");
    EXPECT_TRUE(keychain::service_bypassed("com.tessivar.desktop.x"));
  }
  // The values are compared exactly: other spellings of true, added blanks and the empty string
  // leave the keychain in use.
  for (const char* other : {"TRUE", "True", "yes", "0", " 1", "true ", ""}) {
    SkipEnv skip(other);
    EXPECT_FALSE(keychain::service_bypassed("com.tessivar.desktop.x")) << '"' << other << '"';
  }
  // The last helper has left its scope by now, so this checks the case where the variable is not
  // set at all.
  EXPECT_FALSE(keychain::service_bypassed("com.tessivar.desktop.x"));
}

}  // namespace
