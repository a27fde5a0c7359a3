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
      // A path without an authority that begins with "//" is written after
      // "/.", so that it does not read back as an authority.
      {"hs:/p:q:/..//:", "hs:/.//:"},
      {"web+x:/a/..//evil.example/p", "web+x:/.//evil.example/p"},
      {"web+x:/.//evil.example/p", "web+x:/.//evil.example/p"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->href, c.href) << c.in;
  }
  EXPECT_EQ(url::parse("web+x:/a/..//evil.example/p")->path, "//evil.example/p");
  EXPECT_EQ(url::parse("web+x:/.//evil.example/p")->path, "//evil.example/p");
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

// Credentials end at the authority's last "@", as browsers read them; the
// text written back then names the same host to every reader, this one
// included.
TEST(Url, WrittenTextReadsBackToTheSameHost) {
  struct Case {
    const char* in;
    const char* host;
    const char* href;
  };
  const Case cases[] = {
      {"https://a@github.com:\t@evil.example/o/r.git", "evil.example", "https://a%40github.com@evil.example/o/r.git"},
      {"https://a@github.com:\n@evil.example/o/r.git", "evil.example", "https://a%40github.com@evil.example/o/r.git"},
      {"https://a@github.com:@evil.example/o/r.git", "evil.example", "https://a%40github.com@evil.example/o/r.git"},
      {"https://a@b@c/x", "c", "https://a%40b@c/x"},
      {"https://a:b@c:d@e:1/", "e", "https://a:b%40c:d@e:1/"},
      {"git+ssh://x@y:z@w/p", "w", "git+ssh://x%40y:z@w/p"},
      {"https://user name@h/", "h", "https://user%20name@h/"},
      {"https://u@h/x@y?z@w#f@g", "h", "https://u@h/x@y?z@w#f@g"},
      {"https://h\\@evil/x", "h", "https://h/@evil/x"},
      {"ssh://git@github.com/o/n", "github.com", "ssh://git@github.com/o/n"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->href, c.href) << c.in;
  }

  // Every address of the corpus that reads at all reads back to itself.
  const char* corpus[] = {
      "https://github.com/o/r.git", "https://u:p@h:8443/p?q#f", "https://a@github.com:\t@evil.example/o/r.git",
      "https://a%40b@c/x", "https://%40@h/", "https://@h/x", "https://:@h/x", "https://u:p:q@h/x",
      "https://u%zz@h/", "https://a@[::1]:80/", "http://[::1]:80/x", "https://h:/x", "https://h:443/x",
      "https://h/a/../b/./c", "https:\\\\h\\a", "HTTPS://H.EXAMPLE/%7e", "https://h/#a#b@c", "https://h/?a@b:c",
      "ftp://u@h:21/f", "ws://h:80/", "wss://a@b@c:9/", "file:///etc/passwd", "git://x@y@z/p", "https://h/\t@x",
      "https://u\n@v@w/", "https://u:@@h/", "https://a b@h/ c", "http://127.0.0.1:8080/a b", "https://h?x#y",
      "hs:/p:q:/..//:", "web+x:/a/..//b",
  };
  for (const char* in : corpus) {
    auto u = url::parse(in);
    if (!u) continue;
    auto again = url::parse(u->href);
    ASSERT_TRUE(again) << in << " -> " << u->href << ": " << again.error();
    EXPECT_EQ(again->host, u->host) << in;
    EXPECT_EQ(again->port, u->port) << in;
    EXPECT_EQ(again->username, u->username) << in;
    EXPECT_EQ(again->password, u->password) << in;
    EXPECT_EQ(again->href, u->href) << in;
  }
}

}  // namespace

namespace {

TEST(Url, HostsThatEndInANumberAreIpv4Addresses) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.1:4100/", "127.0.0.1"},
      {"http://0X7F.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://127.0.0.1./", "127.0.0.1"},
      {"http://127.000.0.01/", "127.0.0.1"},
      {"http://10.0x10000/", "10.1.0.0"},
      {"http://0x/", "0.0.0.0"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://foo.0x1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://127.0.0.256/", nullptr},
      {"http://4294967296/", nullptr},
      {"http://09.1/", nullptr},
      {"http://0xg.1/", nullptr},
      {"http://1.2.3.x/", "1.2.3.x"},
      {"http://1.2.3.4x/", nullptr},
      {"http://example.com/", "example.com"},
      {"http://99999999999999999999999.1/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    if (!c.host) {
      EXPECT_FALSE(u) << c.in << " read as " << u->host;
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.in;
  }
  EXPECT_EQ(url::parse("http://127.1:4100/mcp")->href, "http://127.0.0.1:4100/mcp");
  EXPECT_EQ(url::parse("http://1.2.3.4.5/").error(), "invalid URL: invalid IPv4 address");
}

}  // namespace
