// The string literal that both processes hand to page script.
#include <gtest/gtest.h>

#include <string>

#include "container/ScriptText.h"

namespace Orvex::Internal {
namespace {

// Each case runs through the wide and the UTF-8 overloads, and the UTF-8 expectation is the wide
// literal converted, so both encodings must escape alike.
TEST(ScriptText, LiteralEscapesWhatJsonScriptAndHtmlCannotTakeAsWritten) {
  struct Case {
    std::wstring text;
    std::wstring literal;
  };
  const Case cases[] = {
      {L"", L"\"\""},
      {L"plain caf\u00e9 \u20ac", L"\"plain caf\u00e9 \u20ac\""},
      {L"a\"b\\c", L"\"a\\\"b\\\\c\""},
      {L"\n\r\t", L"\"\\n\\r\\t\""},
      {std::wstring(L"\x01\x1f\x7f") + L'\0', L"\"\\u0001\\u001f\\u007f\\u0000\""},
      {L"</script><b>&", L"\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
      {L"\u2028\u2029", L"\"\\u2028\\u2029\""},
      {L"'single'", L"\"'single'\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonStringLiteral(std::wstring_view(c.text)), c.literal) << plat::WideToUtf8Lossy(c.text);
    EXPECT_EQ(jsonStringLiteral(std::string_view(plat::WideToUtf8Lossy(c.text))), plat::WideToUtf8Lossy(c.literal))
        << plat::WideToUtf8Lossy(c.text);
  }
}

}  // namespace
}  // namespace Orvex::Internal
