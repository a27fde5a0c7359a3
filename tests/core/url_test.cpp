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

}  // namespace
