// The binary record that each ETW event of the logger carries before its message; the trace dump tool reads it
// back. Pure functions, safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace ETWLogging {
namespace internal {

// The pieces of an event's binary record (before the message size).
struct ETWEventHeaderRecord {
  DWORD processId = 0;
  DWORD threadId = 0;
  std::wstring exeName;
  std::wstring file;
  std::wstring function;
  int line = 0;
  std::wstring moduleFileName;
  std::wstring moduleVersion;
  std::wstring appName;
};

// The binary record: numbers little-endian, each text as a 16-bit count of UTF-16 units and the units (a text
// longer than 65535 units is cut there, never inside a surrogate pair), then the message's byte size.
std::vector<std::uint8_t> SerializeEventRecord(const ETWEventHeaderRecord& record, std::uint64_t messageSize);

// Reads a binary record back; nullopt when it is cut short or has bytes left over.
std::optional<std::pair<ETWEventHeaderRecord, std::uint64_t>> ParseEventRecord(const std::vector<std::uint8_t>& bytes);

}  // namespace internal
}  // namespace ETWLogging
