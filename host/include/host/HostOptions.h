// The host program's command line: its sixteen options, their values and defaults. Every value the host
// cannot use as written leaves a level-2 line naming the option; the host prints nothing on its terminal.
// Threads: one thread at a time.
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
// whole: the text held digits and nothing after them.
struct DecimalValue {
  std::uint32_t value;
  bool rangeError;
  bool whole = false;
};
DecimalValue readDecimal(const std::wstring& text);

struct DragRegion {
  std::uint32_t width;
  std::uint32_t height;
};

class HostOptions {
 public:
  // Decodes the arguments (UTF-8, without the program path) and parses them. An option the table lacks ends
  // the parse (the options before it count) and is logged; so is an argument that is no option. Empty when
  // an argument is not UTF-8 (logged).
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
  // The placement id when "location" is given; 0 for a range error.
  std::optional<std::uint32_t> location() const;
  // The region when both drag options are given and both are non-zero.
  std::optional<DragRegion> dragRegion() const;

 private:
  HostOptions();
  std::uint32_t size(const wchar_t* name, std::uint32_t fallback, const wchar_t* badValueLine) const;
  // Reads a decimal option and logs a value that is not a whole number.
  DecimalValue decimal(const wchar_t* name) const;

  Fendral::CommandLineParser parser_;
};

}  // namespace Orvex::host
