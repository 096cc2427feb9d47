// The host's option table, the reading of its command line and the conversion of each option's value.
#include "host/HostOptions.h"

#include <climits>

#include "container/VirtualHosts.h"
#include "logging/Logging.h"
#include "platform/Text.h"

namespace Orvex::host {

namespace {
constexpr const wchar_t* kFile = L"LumerisHost";
constexpr const wchar_t* kMain = L"wWinMain";

constexpr const wchar_t* kDefaultAddress = L"http://resources/index.html";
constexpr std::uint32_t kDefaultHeight = 600;
constexpr std::uint32_t kDefaultWidth = 900;
constexpr std::uint32_t kNoUnicodeTranslation = 1113;  // ERROR_NO_UNICODE_TRANSLATION

const std::vector<Fendral::CommandLineOption> kOptionTable = {
    {L"?", L"Displays help."},
    {L"uniqueId", L"Unique window id to assing to chrome window/default will be generated if not provieded."},
    {L"url", L"URL to display in the chromium shell."},
    {L"pam", L"PAM file to load into resource manager."},
    {L"height", L"Height of the chromium shell."},
    {L"width", L"Width of the chromium shell."},
    {L"center", L"Center chromium shell on display."},
    {L"location", L"Preset window locations (numeric)"},
    {L"taskBarEntry", L"true if task bar entry is desired (default), false otherwise."},
    {L"title", L"Title for the window."},
    {L"setFocus", L"true if window needs to be focused (default), false otherwise."},
    {L"bringWindowToTop", L"true if window needs to be on top (default), false otherwise."},
    {L"dragHeight", L"Drag height for chromium shell"},
    {L"dragWidth", L"Drag width for chromium shell"},
    {L"hide", L"true if window needs to be shown by user later, false(default) otherwise"},
    {L"context", L"set it to a string that anyone can query using messagebus(optional)"},
};

// The six white-space characters of the C locale, skipped before the sign as wcstol does there;
// any other space stops the read and gives 0.
bool IsCLocaleSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

DecimalValue readDecimal(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && IsCLocaleSpace(text[i])) ++i;
  bool negative = false;
  // At most one sign is taken: "+-5" stops at the second sign and reads 0 without a range error.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Digits beyond the signed 32-bit range only make the magnitude larger: stop accumulating there.
  constexpr std::int64_t kBeyond = std::int64_t{INT32_MAX} + 2;
  // kBeyond is INT32_MAX + 2, past both ends of the range (INT32_MIN needs a magnitude of
  // INT32_MAX + 1), so a capped magnitude still lands outside after the sign, and magnitude * 10
  // stays far inside 64 bits.
  std::int64_t magnitude = 0;
  // Digits are read until the first non-digit, so "12px" gives 12 and "px" gives 0.
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
    if (magnitude < kBeyond) magnitude = magnitude * 10 + (text[i] - L'0');
  const std::int64_t value = negative ? -magnitude : magnitude;
  // Clamped values: "3000000000" gives 2147483647 with rangeError; "-3000000000" gives INT32_MIN,
  // which is 2147483648 as unsigned.
  if (value > INT32_MAX) return {static_cast<std::uint32_t>(INT32_MAX), true};
  if (value < INT32_MIN) return {static_cast<std::uint32_t>(INT32_MIN), true};
  // Negative values in range keep their two's-complement bits: "-1" gives 4294967295 without a
  // range error.
  return {static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), false};
}

HostOptions::HostOptions() : parser_(kOptionTable) {}

std::optional<HostOptions> HostOptions::read(const std::vector<std::string>& arguments) {
  // The arguments arrive as UTF-8 bytes; they are decoded as such whatever the process locale says.
  std::vector<std::wstring> wide;
  for (const auto& argument : arguments) {
    auto decoded = plat::Utf8ToWide(argument);
    if (!decoded) {
      ETW_LOG(4, kFile, kMain, L"Failed to get command line arguments. Error %lu. Returning.", kNoUnicodeTranslation);
      return std::nullopt;
    }
    wide.push_back(std::move(*decoded));
  }
  // argv points into wide, which stays alive until parse has returned.
  std::vector<const wchar_t*> argv;
  for (const auto& w : wide) argv.push_back(w.c_str());
  HostOptions options;
  // An option the table lacks ends the parse; the options before it count. Nothing is reported.
  (void)options.parser_.parse(static_cast<int>(argv.size()), argv.data());
  return options;
}

// Any present value other than exactly "true" is false, so "True", "1" or an empty value turn a
// default-true flag off.
bool HostOptions::flag(const wchar_t* name, bool defaultTrue) const {
  if (!has(name)) return defaultTrue;
  return value(name) == L"true";
}

std::wstring HostOptions::startAddress() const {
  if (!has(L"url")) return kDefaultAddress;
  const std::wstring url = value(L"url");
  return L"https://" + std::wstring(kPackageHost) + (!url.empty() && url[0] == L'/' ? L"" : L"/") + url;
}

DecimalValue HostOptions::decimal(const wchar_t* name) const { return readDecimal(value(name)); }

// Absent gives the fallback without a line. Present but 0, not a number (which reads as 0) or out
// of range gives the logged line with the text and the fallback. Height "abc" gives 600 and a
// line; "1024" gives 1024.
std::uint32_t HostOptions::size(const wchar_t* name, std::uint32_t fallback, const wchar_t* badValueLine) const {
  if (!has(name)) return fallback;
  const std::wstring text = value(name);
  const DecimalValue read = readDecimal(text);
  if (!read.rangeError && read.value != 0) return read.value;
  ETW_LOG(2, kFile, kMain, badValueLine, text, fallback);
  return fallback;
}

std::uint32_t HostOptions::height() const {
  return size(L"height", kDefaultHeight, L"Failed to get proper height from %ls. Using default %lu");
}

std::uint32_t HostOptions::width() const {
  return size(L"width", kDefaultWidth, L"Failed to get proper width from %ls. Using default %lu");
}

bool HostOptions::center() const { return has(L"center"); }

std::optional<std::uint32_t> HostOptions::location() const {
  if (!has(L"location")) return std::nullopt;
  const DecimalValue read = decimal(L"location");
  // A text that is no number reads as 0 without a line; only a range error is logged.
  if (!read.rangeError) return read.value;
  ETW_LOG(2, kFile, kMain, L"Failed to get proper location Defalting to %lu", 0u);
  return 0u;
}

std::optional<DragRegion> HostOptions::dragRegion() const {
  const bool height = has(L"dragHeight");
  const bool width = has(L"dragWidth");
  // One of the two alone does nothing.
  if (!height || !width) return std::nullopt;
  DecimalValue dragHeight = decimal(L"dragHeight");
  if (dragHeight.rangeError) {
    // The line shows the clamped value before it is replaced by 0, which then drops the whole
    // region.
    ETW_LOG(2, kFile, kMain, L"Failed to get valid drag height %lu", dragHeight.value);
    dragHeight.value = 0;
  }
  DecimalValue dragWidth = decimal(L"dragWidth");
  if (dragWidth.rangeError) {
    ETW_LOG(2, kFile, kMain, L"Failed to get valid drag width %lu", dragWidth.value);
    dragWidth.value = 0;
  }
  if (dragHeight.value == 0 || dragWidth.value == 0) return std::nullopt;
  // DragRegion is width first, the reverse of the order in which the options are read.
  return DragRegion{dragWidth.value, dragHeight.value};
}

}  // namespace Orvex::host
