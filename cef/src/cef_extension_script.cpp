// Native declarations of an extension script.
#include <algorithm>
#include <string>

#include "cef/internal/cef_extension_script.h"

namespace cef_internal {
namespace {

// Only ASCII letters, '_' and '$' can start an identifier, so non-ASCII bytes never start or
// continue a name.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentPart(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The script with comments and string literals blanked out, so that only code is searched.
std::string CodeOnly(const std::string& s) {
  // The output has the same length as the input, and newlines inside block comments are kept, so
  // every position found in the result matches the same position in the script.
  std::string out = s;
  std::size_t i = 0;
  while (i < s.size()) {
    // A line comment is blanked up to the newline but not including it.
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') out[i++] = ' ';
    } else if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      // An unterminated block comment is blanked to the end of the script.
      const std::size_t stop = end == std::string::npos ? s.size() : end + 2;
      for (; i < stop; ++i) {
        if (s[i] != '\n') out[i] = ' ';
      }
    } else if (s[i] == '"' || s[i] == '\'' || s[i] == '`') {
      const char quote = s[i];
      out[i++] = ' ';
      while (i < s.size() && s[i] != quote) {
        // A backslash and the character after it are blanked together, so an escaped quote does
        // not end the literal.
        if (s[i] == '\\' && i + 1 < s.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      // The closing quote is blanked as well; an unterminated literal runs to the end.
      if (i < s.size()) out[i++] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

// Matches only a whole identifier. On success i moves past the word; on failure i is left
// unchanged.
bool MatchWord(const std::string& s, std::size_t& i, const char* word) {
  const std::size_t n = std::char_traits<char>::length(word);
  if (s.compare(i, n, word) != 0) return false;
  if (i > 0 && IsIdentPart(s[i - 1])) return false;
  if (i + n < s.size() && IsIdentPart(s[i + n])) return false;
  i += n;
  return true;
}

void SkipSpace(const std::string& s, std::size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

}  // namespace

std::vector<std::string> ParseNativeDeclarations(const CefString& javascript_code) {
  const std::string code = CodeOnly(javascript_code.ToString());
  std::vector<std::string> names;
  // Each occurrence of "native" is tried against the pattern "native function NAME ( ) ;", with
  // whitespace allowed between tokens; any mismatch moves on to the next occurrence. "native
  // function foo();" yields "foo", but "native function foo(a);" is skipped because only empty
  // parameter lists match.
  for (std::size_t start = 0; (start = code.find("native", start)) != std::string::npos; ++start) {
    std::size_t i = start;
    if (!MatchWord(code, i, "native")) continue;
    SkipSpace(code, i);
    if (!MatchWord(code, i, "function")) continue;
    SkipSpace(code, i);
    if (i >= code.size() || !IsIdentStart(code[i])) continue;
    const std::size_t nameStart = i;
    while (i < code.size() && IsIdentPart(code[i])) ++i;
    std::string name = code.substr(nameStart, i - nameStart);
    SkipSpace(code, i);
    if (i >= code.size() || code[i] != '(') continue;
    ++i;
    SkipSpace(code, i);
    if (i >= code.size() || code[i] != ')') continue;
    ++i;
    SkipSpace(code, i);
    if (i >= code.size() || code[i] != ';') continue;
    // A duplicate name is kept once, in the order first seen.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace cef_internal
