// lumeris-codesign --cert CERT.pem --key KEY.pem [--chain CA.pem]... FILE
// Appends (or replaces) the file's signature. Exit code 0 on success, 1 on failure, 2 on bad arguments.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Trust.h"

namespace {
bool ReadText(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::string cert;
  std::string key;
  std::vector<std::string> chain;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* target = nullptr;
    std::string value;
    if ((a == "--cert" || a == "--key" || a == "--chain") && i + 1 < argc) {
      if (!ReadText(argv[++i], value)) {
        std::cerr << "cannot read " << argv[i] << "\n";
        return 1;
      }
      if (a == "--cert") target = &cert;
      else if (a == "--key") target = &key;
      else chain.push_back(value);
      if (target) *target = value;
    } else if (file.empty() && !a.empty() && a[0] != '-') {
      file = a;
    } else {
      std::cerr << "usage: lumeris-codesign --cert CERT.pem --key KEY.pem [--chain CA.pem]... FILE\n";
      return 2;
    }
  }
  if (cert.empty() || key.empty() || file.empty()) {
    std::cerr << "usage: lumeris-codesign --cert CERT.pem --key KEY.pem [--chain CA.pem]... FILE\n";
    return 2;
  }
  if (!plat::trust::SignFile(file, cert, key, chain)) {
    std::cerr << "signing " << file << " failed\n";
    return 1;
  }
  return 0;
}
