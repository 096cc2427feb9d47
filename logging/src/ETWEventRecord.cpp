// The binary record of the logger's ETW events.
#include "logging/ETWEventRecord.h"

#include "platform/Text.h"

namespace ETWLogging {
namespace internal {
namespace {

// Little-endian with the low byte first: 0x1234 is written as 0x34 0x12.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A text field is a 16-bit unit count followed by that many UTF-16LE units, with no terminator.
void PutText(std::vector<std::uint8_t>& out, const std::wstring& text) {
  std::vector<std::uint8_t> units = plat::WideToUtf16LeBytes(text);
  std::size_t count = units.size() / 2;
  // Text over 65535 units is cut to 65535. If unit 65535 is a high surrogate, the count drops to
  // 65534 so no unpaired half is kept.
  if (count > 0xFFFF) {
    count = 0xFFFF;
    const std::uint16_t last = static_cast<std::uint16_t>(units[2 * count - 2] | (units[2 * count - 1] << 8));
    if (last >= 0xD800 && last <= 0xDBFF) --count;  // never half a pair
  }
  PutU16(out, static_cast<std::uint16_t>(count));
  out.insert(out.end(), units.begin(), units.begin() + static_cast<std::ptrdiff_t>(2 * count));
}

}  // namespace

// The field order must match ParseEventRecord: process id, thread id, three texts, line, three
// texts, then the 64-bit message size as two 32-bit halves with the low half first.
std::vector<std::uint8_t> SerializeEventRecord(const ETWEventHeaderRecord& r, std::uint64_t messageSize) {
  std::vector<std::uint8_t> out;
  out.reserve(256);
  PutU32(out, r.processId);
  PutU32(out, r.threadId);
  PutText(out, r.exeName);
  PutText(out, r.file);
  PutText(out, r.function);
  // The line is stored as 32 unsigned bits. A negative line comes back unchanged through the int
  // cast in ParseEventRecord.
  PutU32(out, static_cast<std::uint32_t>(r.line));
  PutText(out, r.moduleFileName);
  PutText(out, r.moduleVersion);
  PutText(out, r.appName);
  PutU32(out, static_cast<std::uint32_t>(messageSize));
  PutU32(out, static_cast<std::uint32_t>(messageSize >> 32));
  return out;
}

// Fails on any field cut short and on trailing bytes. at never exceeds bytes.size(), so the size
// subtractions cannot wrap.
std::optional<std::pair<ETWEventHeaderRecord, std::uint64_t>> ParseEventRecord(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t& v) {
    if (bytes.size() - at < 4) return false;
    v = static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
        (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    at += 4;
    return true;
  };
  auto text = [&](std::wstring& v) {
    if (bytes.size() - at < 2) return false;
    const std::size_t count = bytes[at] | (bytes[at + 1] << 8);
    at += 2;
    if (bytes.size() - at < 2 * count) return false;
    // Units that do not decode become U+FFFD instead of failing the parse.
    v = plat::Utf16LeBytesToWide(bytes.data() + at, 2 * count).value_or(L"\uFFFD");
    at += 2 * count;
    return true;
  };
  ETWEventHeaderRecord r;
  std::uint32_t line = 0, low = 0, high = 0;
  if (!u32(r.processId) || !u32(r.threadId) || !text(r.exeName) || !text(r.file) || !text(r.function) || !u32(line) ||
      !text(r.moduleFileName) || !text(r.moduleVersion) || !text(r.appName) || !u32(low) || !u32(high) ||
      at != bytes.size())
    return std::nullopt;
  r.line = static_cast<int>(line);
  // Reassembles the size: high 1 and low 5 give 4294967301.
  return std::make_pair(r, (static_cast<std::uint64_t>(high) << 32) | low);
}

}  // namespace internal
}  // namespace ETWLogging
