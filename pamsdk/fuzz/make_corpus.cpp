// Writes the fuzzer's seed packages (unsigned: the fuzzer accepts every signature) into the given folder.
#include <string>

#include "pamwriter/PAMWriter.h"

int main(int argc, char** argv) {
  // Exactly one argument, the output folder, is accepted; a wrong argument count exits with 2 and
  // a failed write with 1.
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  pamwriter::Package p;
  p.AddString(L"key", L"value");
  p.AddLink({L"l", L"n", L"u", {L"e"}});
  p.AddFile(L"index.html", pamwriter::Bytes{'<', 'p', '>'});
  pamwriter::Bytes exe;
  // Two bytes per step over 64 steps: E8 when i divides by 3, else 0F when i divides by 5, else
  // 0x80 + i, then i; for example, i = 6 gives E8 06.
  for (int i = 0; i < 64; ++i) {
    exe.push_back(i % 3 == 0 ? 0xE8 : (i % 5 == 0 ? 0x0F : static_cast<std::uint8_t>(0x80 + i)));
    exe.push_back(static_cast<std::uint8_t>(i));
  }
  p.AddFile(L"tool.exe", exe, true);
  int n = 0;
  // Five seeds, seed0 to seed4: version 2 uncompressed only, versions 3 and 4 both ways.
  for (std::uint16_t version : {2, 3, 4})
    for (bool compressed : {false, true}) {
      if (version == 2 && compressed) continue;
      const auto bytes = pamwriter::Build(p.Lay(version, compressed), nullptr);
      if (!pamwriter::WriteFile(dir + "/seed" + std::to_string(n++) + ".pam", bytes)) return 1;
    }
  return 0;
}
