#include "core/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, NormalisesTheWayBrowsersDo) {
  struct Case {
    const char* in;
    const char* href;
  };
  const Case cases[] = {
      {"  https://GitHub.COM/Owner/Repo.git \n", "https://github.com/Owner/Repo.git"},
      {"HTTPS://github.com:443/o/n", "https://github.com/o/n"},
      {"https://github.com:/o/n", "https://github.com/o/n"},
      {"https://github.com", "https://github.com/"},
      {"https:github.com/o/n", "https://github.com/o/n"},
      {"https:///github.com/o/n", "https://github.com/o/n"},
      {"http://[::1]:80/x", "http://[::1]/x"},
      {"https:\\\\github.com\\o\\n?q=\\", "https://github.com/o/n?q=%5C"},
      {"https://github.com/o/./x/../n", "https://github.com/o/n"},
      {"https://git\thub.com/o/n", "https://github.com/o/n"},
      {"http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a%20b"},
      {"ssh://git@github.com/o/n", "ssh://git@github.com/o/n"},
      {"https://github.com/o/n#a#b", "https://github.com/o/n#a%23b"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->href, c.href) << c.in;
  }
}

TEST(Url, SplitsTheParts) {
  auto u = url::parse("https://user:secret@Example.com:8443/p/q?x=1#frag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "secret");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p/q");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_TRUE(u->has_credentials());

  auto plain = url::parse("https://github.com/o/n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);

  // An empty query and fragment are still present; an empty password is not.
  auto empty = url::parse("https://u:@h/?#");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_FALSE(empty->password);
  EXPECT_EQ(empty->href, "https://u@h/?#");
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  const char* bad[] = {"", "github.com/o/n", "/o/n", "https://", "https://gith\xc3\xbc" "b.com/",
                       "https://github.com:65536/", "https://github.com:12a/", "https://[::1/"};
  for (const char* b : bad) EXPECT_FALSE(url::parse(b)) << b;
  EXPECT_EQ(url::parse("no scheme").error(), "relative URL without a base");
  EXPECT_EQ(url::parse("https://h:70000/").error(), "invalid port number");
  EXPECT_EQ(url::parse("https://").error(), "empty host");
}

TEST(Url, ResolvesReferencesAgainstABase) {
  auto base = url::parse("https://h.example/a/b/c?q=1#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* href;
  };
  const Case cases[] = {
      {"http://other:8080/x", "http://other:8080/x"},
      {"//cdn.example/y", "https://cdn.example/y"},
      {"/root", "https://h.example/root"},
      {"d", "https://h.example/a/b/d"},
      {"../up", "https://h.example/a/up"},
      {"../../../../too-far", "https://h.example/too-far"},
      {"?z=2", "https://h.example/a/b/c?z=2"},
      {"#g", "https://h.example/a/b/c?q=1#g"},
      {"", "https://h.example/a/b/c?q=1"},
      {" \\back\\slash ", "https://h.example/back/slash"},
      {"sp ace", "https://h.example/a/b/sp%20ace"},
  };
  for (const auto& c : cases) {
    auto r = url::resolve(*base, c.reference);
    ASSERT_TRUE(r) << c.reference << ": " << r.error();
    EXPECT_EQ(r->href, c.href) << c.reference;
  }
  EXPECT_EQ(url::resolve(*base, "https://h:99999/").error(), "invalid port number");
  // ".." above the root stays at the root, written or resolved.
  EXPECT_EQ(url::parse("https://h/../../x")->href, "https://h/x");
  EXPECT_EQ(url::parse("https://h/..")->href, "https://h/");
  EXPECT_EQ(url::resolve(*base, "ftp://localhost/")->scheme, "ftp");
}

}  // namespace
