// Loads arbitrary bytes as an ini file and reads everything back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "logging/IniReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process; the process id keeps parallel fuzzing processes off each other's file.
  static const std::string path = "/tmp/lumeris-ini-fuzz-" + std::to_string(getpid()) + ".ini";
  {
    // The stream closes at the end of the block, flushing the bytes before Load reads them.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Fendral::CObfuscatedIniReader reader;
  // Each byte is widened on its own, which suits this ASCII path.
  const std::wstring wide(path.begin(), path.end());
  reader.Load(wide.c_str());
  std::map<std::wstring, std::wstring> entries;
  for (const wchar_t* section : {L"", L"Config", L"A"}) {
    // Every key found is read back both as a string and as an int; the results are dropped.
    reader.GetSection(section, entries);
    for (const auto& [key, value] : entries) {
      std::wstring s;
      int n = 0;
      reader.GetString(section, key.c_str(), s);
      reader.GetInt(section, key.c_str(), n);
    }
  }
  return 0;
}
