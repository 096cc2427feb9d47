// URL parsing as a browser does it, URI encoding and MIME types.
#include <gtest/gtest.h>

#include "cef/cef_parser.h"

namespace {

struct UrlCase {
  const char* input;
  bool valid;
  const char* host = nullptr;  // expected host when valid
  const char* port = nullptr;  // expected port when valid
  const char* path = nullptr;  // expected path when valid
  const char* canonical = nullptr;  // expected canonical form when valid (null: not checked)
};

// Inputs of the kind an allow-list sees: what a browser refuses, and how it reads what it accepts.
const UrlCase kUrlCases[] = {
    // The virtual hosts and ordinary remote addresses.
    {"https://resources/index.html", true, "resources", "", "/index.html", "https://resources/index.html"},
    {"HTTPS://Resources/Index.HTML", true, "resources", "", "/Index.HTML", "https://resources/Index.HTML"},
    {"https://www.allowed.example/a?b=1#c", true, "www.allowed.example", "", "/a", nullptr},
    {"https://allowed.example", true, "allowed.example", "", "/", "https://allowed.example/"},
    // User information is split off the host.
    {"https://user:pass@evil.example/", true, "evil.example", "", "/", "https://user:pass@evil.example/"},
    {"https://allowed.example@evil.example/", true, "evil.example", "", "/", nullptr},
    {"https://a@b@evil.example/", true, "evil.example", "", "/", "https://a%40b@evil.example/"},
    {"https://@evil.example/", true, "evil.example", "", "/", "https://evil.example/"},
    {"https://user@/", false},
    {"https://user:pass@:443/", false},
    // Ports.
    {"https://host.example:443/", true, "host.example", "", "/", "https://host.example/"},
    {"http://host.example:80/", true, "host.example", "", "/", "http://host.example/"},
    {"https://host.example:8443/x", true, "host.example", "8443", "/x", "https://host.example:8443/x"},
    {"https://host.example:0443/", true, "host.example", "", "/", nullptr},
    {"https://host.example:/", true, "host.example", "", "/", "https://host.example/"},
    {"https://host.example:65535/", true, "host.example", "65535", "/", nullptr},
    {"https://host.example:65536/", false},
    {"https://host.example:-1/", false},
    {"https://host.example:44a/", false},
    {"https://host.example:0x1bb/", false},
    // IPv6 and IPv4.
    {"https://[::1]/", true, "[::1]", "", "/", "https://[::1]/"},
    {"https://[::1]:8080/", true, "[::1]", "8080", "/", nullptr},
    {"https://[0:0:0:0:0:0:0:1]/", true, "[::1]", "", "/", nullptr},
    {"https://[2001:DB8::A:0:0:1]/", true, "[2001:db8::a:0:0:1]", "", "/", nullptr},
    {"https://[::ffff:127.0.0.1]/", true, "[::ffff:7f00:1]", "", "/", nullptr},
    {"https://[::1/", false},
    {"https://[::1]x/", false},
    {"https://[1:2:3:4:5:6:7:8:9]/", false},
    {"https://[g::1]/", false},
    {"https://[1::2::3]/", false},
    {"https://127.0.0.1/", true, "127.0.0.1", "", "/", nullptr},
    {"https://127.1/", true, "127.0.0.1", "", "/", nullptr},
    {"https://0x7f.0.0.1/", true, "127.0.0.1", "", "/", nullptr},
    {"https://2130706433/", true, "127.0.0.1", "", "/", nullptr},
    {"https://0177.0.0.1/", true, "127.0.0.1", "", "/", nullptr},
    {"https://256.0.0.1/", false},
    {"https://1.2.3.4.5/", false},
    {"https://host.example.123/", false},
    {"https://09.1.1.1/", false},
    // Empty and odd hosts.
    {"https://", false},
    {"https:///", false},
    {"https://:443/", false},
    {"https:///host.example/x", true, "host.example", "", "/x", "https://host.example/x"},
    {"https:host.example/x", true, "host.example", "", "/x", "https://host.example/x"},
    {"https://.host.example/", true, ".host.example", "", "/", nullptr},
    {"https://host.example./", true, "host.example.", "", "/", nullptr},
    {"https://ho st.example/", false},
    {"https://ho<st.example/", false},
    {"https://ho^st.example/", false},
    {"https://ho|st.example/", false},
    {"https://b\xC3\xBC" "cher.example/", false},  // no IDNA here: refused
    // Backslashes are slashes in these schemes.
    {"https:\\\\host.example\\a\\b", true, "host.example", "", "/a/b", "https://host.example/a/b"},
    {"https://allowed.example\\@evil.example/", true, "allowed.example", "", "/@evil.example/", nullptr},
    {"https://host.example\\..\\..\\etc", true, "host.example", "", "/etc", nullptr},
    // Percent escapes: decoded in hosts (and checked again), kept in paths.
    {"https://ex%61mple.com/", true, "example.com", "", "/", nullptr},
    {"https://EX%41MPLE.com/", true, "example.com", "", "/", nullptr},
    {"https://example%2ecom/", true, "example.com", "", "/", nullptr},
    {"https://exa%20mple.com/", false},
    {"https://example.com%2f.evil/", false},
    {"https://example.com%40evil/", false},
    {"https://ex%00ample.com/", false},
    {"https://%zz/", false},
    {"https://ex%ffample.com/", false},
    {"https://resources/a%20b.js", true, "resources", "", "/a%20b.js", nullptr},
    {"https://resources/a b.js", true, "resources", "", "/a%20b.js", nullptr},
    {"https://resources/a/%2e%2E/b.js", true, "resources", "", "/b.js", nullptr},
    {"https://resources/a/./b/../c.js", true, "resources", "", "/a/c.js", nullptr},
    {"https://resources/%zz", true, "resources", "", "/%zz", nullptr},
    // Blanks and controls around and inside.
    {"  https://host.example/  ", true, "host.example", "", "/", nullptr},
    {"https://ho\tst.exa\nmple/", true, "host.example", "", "/", nullptr},
    // No scheme, bad scheme, other schemes.
    {"", false},
    {"resources/index.html", false},
    {"//resources/index.html", false},
    {"1https://host.example/", false},
    {"about:blank", true, "", "", "blank", "about:blank"},
    {"data:text/html,hi", true, "", "", "text/html,hi", nullptr},
    {"chrome-devtools://devtools/bundled/inspector.html", true, "devtools", "", "/bundled/inspector.html", nullptr},
    {"file:///etc/passwd", true, "", "", "/etc/passwd", "file:///etc/passwd"},
    // A path that begins with "//" stays a path when written out again.
    {"foo:/..//x", true, "", "", "//x", "foo:/.//x"},
};

TEST(CefParseURL, AcceptsAndRefusesAsABrowser) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.input);
    CefURLParts parts;
    parts.host = "untouched";
    const bool ok = CefParseURL(c.input, parts);
    ASSERT_EQ(ok, c.valid);
    if (!ok) {
      EXPECT_EQ(parts.host, CefString("untouched"));
      continue;
    }
    EXPECT_EQ(parts.host.ToString(), c.host);
    EXPECT_EQ(parts.port.ToString(), c.port);
    EXPECT_EQ(parts.path.ToString(), c.path);
    if (c.canonical) {
      EXPECT_EQ(parts.canonical.ToString(), c.canonical);
    }
  }
}

TEST(CefParseURL, SplitsEveryPart) {
  CefURLParts parts;
  ASSERT_TRUE(CefParseURL("HTTPS://Us%65r:p%40ss@Host.Example:8443/a/b.js?v=2&x=a b#top", parts));
  EXPECT_EQ(parts.scheme, CefString("https"));
  EXPECT_EQ(parts.username, CefString("Us%65r"));
  EXPECT_EQ(parts.password, CefString("p%40ss"));
  EXPECT_EQ(parts.host, CefString("host.example"));
  EXPECT_EQ(parts.port, CefString("8443"));
  EXPECT_EQ(parts.origin, CefString("https://host.example:8443/"));
  EXPECT_EQ(parts.path, CefString("/a/b.js"));
  EXPECT_EQ(parts.query, CefString("v=2&x=a%20b"));
  EXPECT_EQ(parts.fragment, CefString("top"));
  EXPECT_EQ(parts.canonical, CefString("https://Us%65r:p%40ss@host.example:8443/a/b.js?v=2&x=a%20b#top"));
}

TEST(CefURIEncode, EncodesAllButTheUnreservedSet) {
  struct {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"https://resources/a b?c=d&e", false, "https%3A%2F%2Fresources%2Fa%20b%3Fc%3Dd%26e"},
      {"a b", true, "a+b"},
      {"-_.!~*'()AZaz09", false, "-_.!~*'()AZaz09"},
      {"\xC3\xA9", false, "%C3%A9"},
      {"100%", false, "100%25"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CefURIEncode(c.in, c.plus).ToString(), c.out) << c.in;
  }
}

TEST(CefGetMimeType, KnowsThePageTypesInAnyCase) {
  EXPECT_EQ(CefGetMimeType("html").ToString(), "text/html");
  EXPECT_EQ(CefGetMimeType("PNG").ToString(), "image/png");
  EXPECT_EQ(CefGetMimeType("js").ToString(), "text/javascript");
  EXPECT_EQ(CefGetMimeType("woff").ToString(), "font/woff");
  EXPECT_EQ(CefGetMimeType("svg").ToString(), "image/svg+xml");
  EXPECT_TRUE(CefGetMimeType("").empty());
  EXPECT_TRUE(CefGetMimeType("nosuchext").empty());
  EXPECT_TRUE(CefGetMimeType(".html").empty());
}

}  // namespace
