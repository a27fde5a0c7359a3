/*
 * Tests the load, save and clear commands for the refresh token against a fake store that counts
 * calls, fails on request and can hold an operation midway. The commands share a cache in the
 * state object, and the tests compare three things: the command's answer, the item in the store
 * and the number of store calls. The overlap tests arm a hold, start one command on another
 * thread, wait until it is inside the store, run the second command and then release the first.
 * They show that the cache takes a new token or a clear at once, even when the store operation
 * itself is refused or skipped.
 */
#include <gtest/gtest.h>

#include <future>

#include "identity/auth_keychain.hpp"
#include "identity/keychain.hpp"
#include "store_fakes.hpp"

namespace {

using auth_keychain::AuthKeychainStore;
using auth_keychain::credentials_clear_supabase_refresh;
using auth_keychain::credentials_load_supabase_refresh;
using auth_keychain::credentials_save_supabase_refresh;
using identity_test::FakeStore;
using identity_test::Op;

constexpr const char* kId = "com.tessivar.desktop";
// Loads and saves can answer this when another operation is inside the store. A clear in the same
// position succeeds instead.
constexpr const char* kBusy = "Supabase refresh Keychain operation is already in progress";

// The store is declared before the state because members are initialised in that order and the
// state is built from the store.
struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  AuthKeychainStore state{store};
  // Reads through the backing store, which the call counters don't see, so checking the item
  // leaves the counts unchanged. Any read error comes back as nullopt.
  std::optional<std::string> item() {
    auto r = store->backing().read(kId, "supabase_refresh_token");
    if (!r) return std::nullopt;
    return *r;
  }
};

TEST(AuthKeychain, LoadSaveClearThroughTheCache) {
  Fixture f;
  // A missing item is an outcome like any other: cached, not read again.
  EXPECT_EQ(credentials_load_supabase_refresh(f.state, kId).error(), "No matching entry found in secure storage");
  EXPECT_EQ(credentials_load_supabase_refresh(f.state, kId).error(), "No matching entry found in secure storage");
  EXPECT_EQ(f.store->calls(Op::Read), 1);

  ASSERT_TRUE(credentials_save_supabase_refresh(f.state, kId, "tok-1"));
  EXPECT_EQ(f.item(), "tok-1");
  EXPECT_EQ(*credentials_load_supabase_refresh(f.state, kId), "tok-1");
  ASSERT_TRUE(credentials_save_supabase_refresh(f.state, kId, "tok-1"));
  EXPECT_EQ(f.store->calls(Op::Write), 1) << "a token already stored is not written again";

  ASSERT_TRUE(credentials_clear_supabase_refresh(f.state, kId));
  EXPECT_FALSE(f.item());
  // After a clear the error is the cache's own "NoEntry", not the store's longer message for a
  // missing item. The different text shows which path answered.
  EXPECT_EQ(credentials_load_supabase_refresh(f.state, kId).error(), "NoEntry");
  ASSERT_TRUE(credentials_save_supabase_refresh(f.state, kId, "tok-2"));
  EXPECT_EQ(*credentials_load_supabase_refresh(f.state, kId), "tok-2");
  // Still the single read from the start of the test: saves and clears set the cache, so the loads
  // after them have no need of the store.
  EXPECT_EQ(f.store->calls(Op::Read), 1);

  // A clear of a missing item reports nothing.
  ASSERT_TRUE(credentials_clear_supabase_refresh(f.state, kId));
  // The clear before this one removed "tok-2"; this one finds nothing to delete and still
  // succeeds.
  ASSERT_TRUE(credentials_clear_supabase_refresh(f.state, kId));
}

TEST(AuthKeychain, ANewRunReadsTheItemOnceAndDoesNotRewriteIt) {
  Fixture f;
  ASSERT_TRUE(f.store->backing().write(kId, "supabase_refresh_token", "stored"));
  EXPECT_EQ(*credentials_load_supabase_refresh(f.state, kId), "stored");
  // The load recorded "stored" as the value the store holds, so saving the same token skips the
  // write.
  ASSERT_TRUE(credentials_save_supabase_refresh(f.state, kId, "stored"));
  EXPECT_EQ(f.store->calls(Op::Write), 0);
}

TEST(AuthKeychain, ArgumentAndIdentifierChecks) {
  Fixture f;
  // The empty token is refused before the identifier is looked at.
  EXPECT_EQ(credentials_save_supabase_refresh(f.state, "org.example", "").error(), "empty refresh token");
  // A foreign namespace, a longer name with no dot after the prefix, a change of case and an empty
  // string. The match is exact and case-sensitive.
  for (std::string id : {"org.example", "com.tessivar.desktopx", "COM.tessivar.desktop", ""}) {
    EXPECT_EQ(credentials_load_supabase_refresh(f.state, id).error(),
              "desktop identifier must use the com.tessivar.desktop namespace")
        << id;
    EXPECT_FALSE(credentials_save_supabase_refresh(f.state, id, "t"));
    EXPECT_FALSE(credentials_clear_supabase_refresh(f.state, id));
  }
  EXPECT_EQ(f.store->calls(Op::Read) + f.store->calls(Op::Write) + f.store->calls(Op::Remove), 0);
  // The namespace itself or the namespace followed by a dot and a suffix is accepted.
  EXPECT_TRUE(credentials_save_supabase_refresh(f.state, "com.tessivar.desktop.dev", "t"));
}

TEST(AuthKeychain, FailingStore) {
  Fixture f;
  f.store->fail_next(Op::Write, keychain::SecretError::unreachable("bus gone"));
  EXPECT_EQ(credentials_save_supabase_refresh(f.state, kId, "tok").error(),
            "keychain set supabase refresh: Couldn't access platform secure storage: bus gone");
  // The token stays in the cache and the next save of it writes again.
  EXPECT_EQ(*credentials_load_supabase_refresh(f.state, kId), "tok");
  // The failed write was not recorded as stored, so this equal token is not skipped. The count of
  // 2 below includes the failed attempt.
  ASSERT_TRUE(credentials_save_supabase_refresh(f.state, kId, "tok"));
  EXPECT_EQ(f.store->calls(Op::Write), 2);
  EXPECT_EQ(f.item(), "tok");

  // A second fixture starts with an empty cache and zero counts, so the failing read is the first
  // thing its state sees.
  Fixture g;
  g.store->fail_next(Op::Read, keychain::SecretError::failure("error code -1"));
  EXPECT_EQ(credentials_load_supabase_refresh(g.state, kId).error(), "Platform secure storage failure: error code -1");
  // A failed read is cached with its message: the second load repeats the error without another
  // read, unlike a failed write, which is tried again.
  EXPECT_EQ(credentials_load_supabase_refresh(g.state, kId).error(), "Platform secure storage failure: error code -1");
  EXPECT_EQ(g.store->calls(Op::Read), 1);
  // A failing delete is ignored.
  g.store->fail_next(Op::Remove, keychain::SecretError::failure("x"));
  EXPECT_TRUE(credentials_clear_supabase_refresh(g.state, kId));
}

// The overlaps of a slow store: each held operation waits inside the store
// while the other command runs.
TEST(AuthKeychain, LoadWhileSaveWritesAnswersTheSavedToken) {
  Fixture f;
  f.store->hold(Op::Write);
  auto save = std::async(std::launch::async, [&] { return credentials_save_supabase_refresh(f.state, kId, "new"); });
  // Without this wait the load could run before the save had reached the store and would then find
  // an empty cache.
  ASSERT_TRUE(f.store->wait_entered());
  // The save fills the cache before it writes, so the load has an answer without touching the busy
  // store.
  EXPECT_EQ(*credentials_load_supabase_refresh(f.state, kId), "new");
  EXPECT_EQ(f.store->calls(Op::Read), 0);
  f.store->release();
  EXPECT_TRUE(save.get());
}

TEST(AuthKeychain, SaveWhileLoadReadsIsRefusedButFillsTheCache) {
  Fixture f;
  ASSERT_TRUE(f.store->backing().write(kId, "supabase_refresh_token", "old"));
  f.store->hold(Op::Read);
  auto load = std::async(std::launch::async, [&] { return credentials_load_supabase_refresh(f.state, kId); });
  ASSERT_TRUE(f.store->wait_entered());
  // The error covers only the store write; the token has already replaced the cached value, as the
  // load's result below shows.
  EXPECT_EQ(credentials_save_supabase_refresh(f.state, kId, "new").error(), kBusy);
  f.store->release();
  auto loaded = load.get();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "new") << "the load answers the save's token from the cache";
  EXPECT_EQ(f.item(), "old");
  // The read set last_written to "old"; the refused "new" is written by the
  // next save.
  ASSERT_TRUE(credentials_save_supabase_refresh(f.state, kId, "new"));
  EXPECT_EQ(f.item(), "new");
}

TEST(AuthKeychain, SecondLoadWhileTheFirstReadsIsRefused) {
  Fixture f;
  f.store->hold(Op::Read);
  auto load = std::async(std::launch::async, [&] { return credentials_load_supabase_refresh(f.state, kId); });
  ASSERT_TRUE(f.store->wait_entered());
  // Nothing is cached yet, so this load would need the store and is refused. A load during a save
  // is answered because the cache is already filled.
  EXPECT_EQ(credentials_load_supabase_refresh(f.state, kId).error(), kBusy);
  f.store->release();
  EXPECT_EQ(load.get().error(), "No matching entry found in secure storage");
}

TEST(AuthKeychain, ClearWhileSaveWritesLeavesTheItemButCachesNoEntry) {
  Fixture f;
  f.store->hold(Op::Write);
  auto save = std::async(std::launch::async, [&] { return credentials_save_supabase_refresh(f.state, kId, "tok"); });
  ASSERT_TRUE(f.store->wait_entered());
  // With the write still running, the clear changes only the cache and reports success, hence no
  // Remove call.
  EXPECT_TRUE(credentials_clear_supabase_refresh(f.state, kId));
  EXPECT_EQ(f.store->calls(Op::Remove), 0);
  f.store->release();
  EXPECT_TRUE(save.get());
  EXPECT_EQ(f.item(), "tok");
  // The finished save does not put its token back in the cache, so the clear stays in effect for
  // this state even though the item exists.
  EXPECT_EQ(credentials_load_supabase_refresh(f.state, kId).error(), "NoEntry");
}

TEST(AuthKeychain, SaveWhileClearDeletesIsRefusedAndTheItemEndsDeleted) {
  Fixture f;
  ASSERT_TRUE(f.store->backing().write(kId, "supabase_refresh_token", "old"));
  f.store->hold(Op::Remove);
  auto clear = std::async(std::launch::async, [&] { return credentials_clear_supabase_refresh(f.state, kId); });
  ASSERT_TRUE(f.store->wait_entered());
  EXPECT_EQ(credentials_save_supabase_refresh(f.state, kId, "tok").error(), kBusy);
  f.store->release();
  EXPECT_TRUE(clear.get());
  EXPECT_FALSE(f.item());
  // The refused save left its token in the cache while the delete went through, so cache and store
  // differ until a later save writes it.
  EXPECT_EQ(*credentials_load_supabase_refresh(f.state, kId), "tok");
}

TEST(AuthKeychain, SlowReadDoesNotOverwriteACacheThatAClearSet) {
  Fixture f;
  ASSERT_TRUE(f.store->backing().write(kId, "supabase_refresh_token", "old"));
  f.store->hold(Op::Read);
  auto load = std::async(std::launch::async, [&] { return credentials_load_supabase_refresh(f.state, kId); });
  ASSERT_TRUE(f.store->wait_entered());
  EXPECT_TRUE(credentials_clear_supabase_refresh(f.state, kId));  // in progress: memory only
  f.store->release();
  // The read returns "old", but the load finds the cache already set and answers from there.
  EXPECT_EQ(load.get().error(), "NoEntry");
  EXPECT_EQ(credentials_load_supabase_refresh(f.state, kId).error(), "NoEntry");
}

}  // namespace
