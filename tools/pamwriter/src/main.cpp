// pamwriter: builds a signed package from a folder of files.
//   pamwriter [--format 2|3|4] [--compress] [--end-marker] [--bcj2 .ext]... [--string key=value]...
//             [--key signing_key.pem] --out package.pam FOLDER
// Entry names are the files' paths below FOLDER with '\' separators.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"

namespace {

int Usage() {
  std::cerr << "usage: pamwriter [--format 2|3|4] [--compress] [--end-marker] [--bcj2 .ext]... "
               "[--string key=value]... [--key signing_key.pem] --out package.pam FOLDER\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int format = 3;
  bool compress = false;
  pamwriter::LzmaOptions lzma;
  std::vector<std::string> bcj2Extensions, strings;
  std::string key = PAM_DEFAULT_SIGNING_KEY, out, folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--compress") {
      compress = true;
    } else if (arg == "--end-marker") {
      lzma.endMarker = true;
    } else if ((arg == "--format" || arg == "--bcj2" || arg == "--string" || arg == "--key" || arg == "--out") &&
               (v = value()) != nullptr) {
      if (arg == "--format") format = std::atoi(v);
      if (arg == "--bcj2") bcj2Extensions.emplace_back(v);
      if (arg == "--string") strings.emplace_back(v);
      if (arg == "--key") key = v;
      if (arg == "--out") out = v;
    } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
      folder = arg;
    } else {
      return Usage();
    }
  }
  if (out.empty() || folder.empty() || format < 2 || format > 4 || (compress && format == 2)) return Usage();
  if (key.empty()) {
    std::cerr << "pamwriter: no signing key (this build names a release public key; pass --key)\n";
    return 1;
  }
  auto signer = pamwriter::Signer::FromPemFile(key);
  if (!signer) {
    std::cerr << "pamwriter: cannot read a P-384 private key from " << key << "\n";
    return 1;
  }

  pamwriter::Package package;
  for (const auto& s : strings) {
    const auto eq = s.find('=');
    auto k = plat::Utf8ToWide(s.substr(0, eq));
    auto val = plat::Utf8ToWide(eq == std::string::npos ? std::string() : s.substr(eq + 1));
    if (!k || !val) return Usage();
    package.AddString(*k, *val);
  }
  std::error_code ec;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  if (ec) {
    std::cerr << "pamwriter: cannot read " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::string name = fs::relative(p, folder).generic_string();
    std::replace(name.begin(), name.end(), '/', '\\');
    auto wide = plat::Utf8ToWide(name);
    auto content = pamwriter::ReadFile(p.string());
    if (!wide || !content) {
      std::cerr << "pamwriter: cannot read " << p << "\n";
      return 1;
    }
    const std::string ext = p.extension().string();
    const bool bcj2 = std::find(bcj2Extensions.begin(), bcj2Extensions.end(), ext) != bcj2Extensions.end();
    package.AddFile(*wide, std::move(*content), bcj2);
  }
  try {
    const auto bytes =
        pamwriter::Build(package.Lay(static_cast<std::uint16_t>(format), compress, lzma), signer.get());
    if (!pamwriter::WriteFile(out, bytes)) {
      std::cerr << "pamwriter: cannot write " << out << "\n";
      return 1;
    }
    std::cout << out << ": " << paths.size() << " files, " << bytes.size() << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "pamwriter: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
