// The host program's command line: its sixteen options, their values and defaults. A mistaken option is
// ignored or read as far as it goes, without a line of its own; only the height, width, location and drag
// values that fall back after a range error (or 0 for height and width) leave a level-2 line. The host prints
// nothing on its terminal. Threads: one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/CommandLineParser.h"

namespace Orvex::host {

// Decimal option values: the whole text read as by wcstol (leading white space and a sign accepted, digits
// up to the first other character, none giving 0) into a 64-bit number; outside the signed 32-bit range it
// is a range error and the value is clamped to that range. The result is the 32-bit value as unsigned.
struct DecimalValue {
  std::uint32_t value;
  bool rangeError;
};
DecimalValue readDecimal(const std::wstring& text);

struct DragRegion {
  std::uint32_t width;
  std::uint32_t height;
};

class HostOptions {
 public:
  // Decodes the arguments (UTF-8, without the program path) and parses them. An option the table lacks ends
  // the parse (the options before it count); an argument that is no option is skipped; neither is logged.
  // Empty when an argument is not UTF-8 (logged).
  static std::optional<HostOptions> read(const std::vector<std::string>& arguments);

  bool has(const wchar_t* name) const { return parser_.hasOption(name); }
  // The first given value; empty when absent.
  std::wstring value(const wchar_t* name) const { return parser_.getOption(name); }

  bool help() const { return has(L"?"); }
  // True when the option is absent (defaultTrue) or its value is exactly "true".
  bool flag(const wchar_t* name, bool defaultTrue) const;
  std::wstring title() const { return value(L"title"); }
  // "http://resources/index.html", or the "url" path on the package host.
  std::wstring startAddress() const;
  // The value, or the default when it is out of range or 0 (with its level-2 line).
  std::uint32_t height() const;
  std::uint32_t width() const;
  bool center() const;
  // The placement id when "location" is given; 0 for a range error (logged) and for a text without digits.
  std::optional<std::uint32_t> location() const;
  // The region when both drag options are given and both are non-zero.
  std::optional<DragRegion> dragRegion() const;

 private:
  HostOptions();
  std::uint32_t size(const wchar_t* name, std::uint32_t fallback, const wchar_t* badValueLine) const;
  DecimalValue decimal(const wchar_t* name) const;

  Fendral::CommandLineParser parser_;
};

}  // namespace Orvex::host
