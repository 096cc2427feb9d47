// The option grammar over a table of token lists.
#include <gtest/gtest.h>

#include <optional>

#include "logging/CommandLineParser.h"
#include "logging/testing/RecordingLogger.h"

namespace {

using Fendral::CommandLineParser;

// Each case builds its own parser from the same four-entry table. A second parse on one parser
// adds to what the first stored, so sharing one parser would carry values from case to case.
CommandLineParser MakeParser() {
  return CommandLineParser({{L"url", L"start address"}, {L"pam", L"package"}, {L"hide", L"hidden"}, {L"?", L"help"}});
}

// The expected state of one option after a parse. A nullopt value means hasOption must answer
// false and getOption must answer the empty string.
struct Expect {
  const wchar_t* name;
  std::optional<std::wstring> value;  // nullopt: absent
};

// One grammar case: the tokens handed to parse as argv, the result parse must return, and the
// options to check afterwards.
struct Case {
  const char* what;
  std::vector<const wchar_t*> tokens;
  bool result;
  std::vector<Expect> expect;
};

// Every case, refused ones included, writes no message: nothing in the log, nothing on the console.
TEST(CommandLineParser, Grammar) {
  ETWLogging::testing::ScopedRecordingLogger log;
  const Case cases[] = {
      {"value keeps further '='", {L"-url=http://x/?a=b=c"}, true, {{L"url", L"http://x/?a=b=c"}}},
      {"slash prefix", {L"/pam=a.pam"}, true, {{L"pam", L"a.pam"}}},
      {"flag without value", {L"-hide"}, true, {{L"hide", L""}}},
      {"flag with empty value", {L"-hide="}, true, {{L"hide", L""}}},
      {"names are case-sensitive", {L"-URL=x"}, false, {{L"url", std::nullopt}}},
      {"no prefix is skipped", {L"URL=x", L"", L"plain"}, true, {{L"url", std::nullopt}}},
      {"unknown stops the walk", {L"-pam=p", L"-nope=1", L"-url=u"}, false, {{L"pam", L"p"}, {L"url", std::nullopt}}},
      {"first value wins", {L"-pam=one", L"/pam=two"}, true, {{L"pam", L"one"}}},
      {"help either prefix", {L"/?"}, true, {{L"?", L""}}},
      {"help dash", {L"-?"}, true, {{L"?", L""}}},
      {"prefix alone is the empty name", {L"-"}, false, {}},
      {"prefix and '=' is the empty name", {L"/=x"}, false, {}},
      {"double dash names '-url'", {L"--url=x"}, false, {{L"url", std::nullopt}}},
  };
  for (const Case& c : cases) {
    CommandLineParser p = MakeParser();
    // Both streams are captured before parse runs, so any text it prints, even for a refused case,
    // shows up as a failed expectation.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The vector's size becomes the argc-style count and its data pointer the argv array.
    EXPECT_EQ(p.parse(static_cast<int>(c.tokens.size()), c.tokens.data()), c.result) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_TRUE(log->Entries().empty()) << c.what;
    for (const Expect& e : c.expect) {
      EXPECT_EQ(p.hasOption(e.name), e.value.has_value()) << c.what << ": " << testing::PrintToString(std::wstring(e.name));
      // value_or("") holds absent options to the empty string, the same answer a flag given
      // without a value gets.
      EXPECT_EQ(p.getOption(e.name), e.value.value_or(L"")) << c.what;
    }
  }
}

// The earlier value of pam survives the second parse, while url, seen only in the second call, is
// added. usageText prints the table in construction order as one "name - description" line per
// entry.
TEST(CommandLineParser, SecondParseAppendsAndUsageListsTable) {
  CommandLineParser p = MakeParser();
  const wchar_t* first[] = {L"-pam=a"};
  const wchar_t* second[] = {L"-pam=b", L"-url=u"};
  ASSERT_TRUE(p.parse(1, first));
  ASSERT_TRUE(p.parse(2, second));
  EXPECT_EQ(p.getOption(L"pam"), L"a");
  EXPECT_EQ(p.getOption(L"url"), L"u");
  EXPECT_EQ(p.getOption(L"hide"), L"");
  EXPECT_EQ(p.usageText(), L"url - start address\npam - package\nhide - hidden\n? - help\n");
}

}  // namespace
