// The proxy's reading of requests without sockets: heads, and bodies however their bytes are split.
#include <gtest/gtest.h>

#include <string>

#include "HttpBody.h"
#include "HttpHead.h"

namespace {

using namespace lumeris::proxy::internal;

// Get trims the blanks around a value ("  resources " reads as "resources") and matches names
// without regard to case, so X-A and x-a are one field counted twice; Get on a repeated field
// gives an empty value rather than picking one.
TEST(HttpHead, WellFormedHeadsParseAndMalformedOnesAreRefused) {
  const auto head = ParseHead("GET http://resources/a HTTP/1.1\r\nHost:  resources \r\nX-A:\r\nx-a: 2");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "http://resources/a");
  EXPECT_EQ(head->Get("host"), "resources");
  EXPECT_EQ(head->Count("X-A"), 2u);
  EXPECT_EQ(head->Get("X-A"), "");

  const char* refused[] = {
      "GET http://resources/a HTTP/2.0",               // unknown version
      "GET  HTTP/1.1",                                  // no target
      "G:T http://resources/a HTTP/1.1",                // method is no token
      "GET http://resources/a HTTP/1.1\r\nNo colon",    // field without a colon
      "GET http://resources/a HTTP/1.1\r\nA B: c",      // field name is no token
      "GET http://resources/a HTTP/1.1\r\n folded: c",  // obsolete line folding
      "GET http://resources/a HTTP/1.1\nHost: x",       // lone LF
      "GET http://resources/a HTTP/1.1\r\nHost: x\ry",  // lone CR
      "GET http://resources/a\t HTTP/1.1",              // blank inside the target
  };
  for (const char* text : refused) EXPECT_FALSE(ParseHead(text)) << text;
  EXPECT_FALSE(ParseHead(std::string_view("GET http://r/\0 HTTP/1.1", 23)));
}

TEST(HttpHead, KeepAliveFollowsVersionAndConnectionFields) {
  struct Case {
    const char* head;
    bool keepAlive;
  };
  const Case cases[] = {
      {"GET http://r/ HTTP/1.1", true},
      {"GET http://r/ HTTP/1.1\r\nConnection: close", false},
      {"GET http://r/ HTTP/1.1\r\nProxy-Connection: Close", false},
      {"GET http://r/ HTTP/1.0", false},
      {"GET http://r/ HTTP/1.0\r\nConnection: keep-alive", true},
  };
  // HTTP/1.1 keeps the connection by default and HTTP/1.0 does not; Connection or Proxy-Connection
  // set to close ends it whatever its case ("Close").
  for (const Case& c : cases) EXPECT_EQ(ParseHead(c.head)->KeepAlive(), c.keepAlive) << c.head;
}

TEST(HttpBody, BodiesReadTheSameHoweverTheBytesArrive) {
  struct Case {
    const char* fields;
    std::string rest;
    int status;
    std::string body;
    std::string left;  // what the next request starts with
  };
  const Case cases[] = {
      {"", "GET", 0, "", "GET"},
      {"Content-Length: 3", "abcGET", 0, "abc", "GET"},
      {"Content-Length: 4", "abc", 400, "", ""},                              // cut short
      {"Content-Length: 3\r\nContent-Length: 3", "abc", 400, "", ""},        // two lengths
      {"Content-Length: +3", "abc", 400, "", ""},
      {"Content-Length: 99", "", 413, "", ""},                               // beyond the limit
      {"Transfer-Encoding: chunked", "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nGET", 0, "abcde", "GET"},
      {"Transfer-Encoding: chunked", "A\r\n0123456789\r\n0\r\n\r\n", 0, "0123456789", ""},
      {"Transfer-Encoding: chunked", "3\r\nabcX\r\n0\r\n\r\n", 400, "", ""},  // chunk without its CR LF
      {"Transfer-Encoding: chunked", "g\r\n", 400, "", ""},                   // no hex size
      {"Transfer-Encoding: chunked", ";x\r\n", 400, "", ""},                  // empty size
      {"Transfer-Encoding: chunked", "41\r\n", 413, "", ""},                  // chunk beyond the limit
      {"Transfer-Encoding: chunked", "fffffffffffffffffff\r\n", 413, "", ""},  // size that would overflow
      {"Transfer-Encoding: chunked", "1\r\na\r\n", 400, "", ""},              // no last chunk
      {"Transfer-Encoding: chunked\r\nContent-Length: 1", "0\r\n\r\n", 400, "", ""},  // both framings
      {"Transfer-Encoding: gzip", "", 400, "", ""},
  };
  for (const Case& c : cases) {
    const std::string fields = c.fields;
    const auto head = ParseHead("POST http://resources/x HTTP/1.1" + (fields.empty() ? "" : "\r\n" + fields));
    ASSERT_TRUE(head) << c.fields;
    // The same bytes arrive in pieces of several sizes, so a chunk size, a CR LF or a body can be
    // split across reads; every size must give the same status, body and remainder.
    for (std::size_t step : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.fields) + " / " + c.rest + " in pieces of " + std::to_string(step));
      TextReader reader(c.rest, step);
      std::string body;
      // ReadBody returns 0 on success or the status to answer with; the limit of 64 makes "41"
      // (hex, 65 bytes) and a length of 99 give 413.
      EXPECT_EQ(ReadBody(reader, *head, 64, body), c.status);
      // After a refusal neither the body nor the unread bytes are checked.
      if (c.status != 0) continue;
      EXPECT_EQ(body, c.body);
      std::string left;
      // Draining byte by byte shows what ReadBody left unread: it must stop right after the body
      // or trailers, leaving the next request intact.
      while (reader.ReadExact(1, left)) {
      }
      EXPECT_EQ(left, c.left);
    }
  }
}

TEST(HttpBody, HeadTextEndsAtTheFirstEmptyLineAndIsBounded) {
  // Pieces of 3 split the empty line across reads; each call resumes where the last one stopped,
  // and the third finds no head.
  TextReader two("GET a HTTP/1.1\r\nA: b\r\n\r\nGET c HTTP/1.1\r\n\r\n", 3);
  EXPECT_EQ(two.ReadHeadText(), "GET a HTTP/1.1\r\nA: b");
  EXPECT_EQ(two.ReadHeadText(), "GET c HTTP/1.1");
  EXPECT_FALSE(two.ReadHeadText());
  // The request line and field name push the text past kMaxHead before its empty line arrives, so
  // the head is refused rather than returned.
  const std::string endless = "GET a HTTP/1.1\r\nA: " + std::string(kMaxHead, 'x') + "\r\n\r\n";
  TextReader big(endless, 4096);
  EXPECT_FALSE(big.ReadHeadText());
}

}  // namespace
