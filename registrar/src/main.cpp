// LumerisReg: registers or unregisters one product's use of the container installation.
#include <vector>

#include "platform/Text.h"
#include "registrar/Uninstall.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(plat::Utf8ToWideLossy(argv[i]));
  std::vector<const wchar_t*> raw;
  for (const auto& a : args) raw.push_back(a.c_str());
  return static_cast<int>(Orvex::registrar::registrarMain(argc, raw.data()));
}
