// pamwriter: builds a signed package from a folder of files. --help says more.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"

namespace {

constexpr char kUsage[] =
    "usage: pamwriter [--format 2|3|4] [--compress] [--end-marker] [--bcj2 .ext]... [--string key=value]...\n"
    "                 [--key signing_key.pem] --out package.pam FOLDER\n"
    "       pamwriter --help\n";

constexpr char kHelp[] =
    "Builds a resource package from every regular file below FOLDER (entry names are the paths below FOLDER\n"
    "with '\\' separators, in sorted order) and signs it with an ECDSA P-384 key. Reads only FOLDER and the\n"
    "key; writes only the package (replaced if it exists).\n"
    "  --format N      package format 2, 3 or 4 (default 3)\n"
    "  --compress      one raw LZMA stream for the files (formats 3 and 4 only; default: stored)\n"
    "  --end-marker    close the LZMA stream with an end marker\n"
    "  --bcj2 .ext     store files ending in .ext through the x86 BCJ2 filter (repeatable)\n"
    "  --string k=v    add the string k with the value v to the package's string table (repeatable)\n"
    "  --key FILE      the PEM private key (default: the build's key, below)\n"
    "  --out FILE      the package to write (required)\n"
    "Exit code 0 when the package was written, 1 when a file or the key cannot be read or the package cannot be\n"
    "written, 2 on a wrong command line (the reason is printed).\n";

// Prints the reason and the short usage to stderr and returns 2, the wrong-command-line exit code.
int Usage(const std::string& reason) {
  std::cerr << "pamwriter: " << reason << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int format = 3;
  bool compress = false;
  pamwriter::LzmaOptions lzma;
  std::vector<std::string> bcj2Extensions, strings;
  // PAM_DEFAULT_SIGNING_KEY is set by the build; when it is empty there is no default key and
  // --key must be given.
  std::string key = PAM_DEFAULT_SIGNING_KEY, out, folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument when there is one; for an option given last it returns nullptr,
    // so the option falls to the final branch and is reported as needing a value.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // --help exits at once, so later arguments are never checked; the key shown reflects any --key
    // given before it.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n" << kHelp << "The build's key: "
                << (key.empty() ? std::string("none (a release build: pass --key)") : key) << "\n";
      return 0;
    } else if (arg == "--compress") {
      compress = true;
    } else if (arg == "--end-marker") {
      // The end marker only has an effect when the body is compressed.
      lzma.endMarker = true;
    } else if ((arg == "--format" || arg == "--bcj2" || arg == "--string" || arg == "--key" || arg == "--out") &&
               (v = value()) != nullptr) {
      // Anything but 2, 3 or 4 becomes 0 and is rejected after parsing; repeated --format, --key
      // or --out keep the last value.
      if (arg == "--format") format = std::string(v) == "2" ? 2 : std::string(v) == "3" ? 3 : std::string(v) == "4" ? 4 : 0;
      if (arg == "--bcj2") bcj2Extensions.emplace_back(v);
      if (arg == "--string") strings.emplace_back(v);
      if (arg == "--key") key = v;
      if (arg == "--out") out = v;
    } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
      folder = arg;
    } else if (!arg.empty() && arg[0] != '-') {
      return Usage("one FOLDER only, not also " + arg);
    } else {
      // An empty argument or a lone '-' also lands here, as an unknown option.
      const bool takesValue = arg == "--format" || arg == "--bcj2" || arg == "--string" || arg == "--key" || arg == "--out";
      return Usage(takesValue ? "option " + arg + " needs a value" : "unknown option " + arg);
    }
  }
  // These checks run only after all arguments are read, in this order, so only the first problem
  // is reported.
  if (out.empty()) return Usage("--out names no package");
  if (folder.empty()) return Usage("no FOLDER given");
  if (format == 0) return Usage("--format is 2, 3 or 4");
  if (compress && format == 2) return Usage("format 2 cannot be compressed (use --format 3 or 4)");
  // An empty key path is reported with exit code 1, not as a wrong command line.
  if (key.empty()) {
    std::cerr << "pamwriter: no signing key (this build names a release public key; pass --key)\n";
    return 1;
  }
  // The key is loaded before the folder is read, so a bad key fails before any file is touched.
  auto signer = pamwriter::Signer::FromPemFile(key);
  if (!signer) {
    std::cerr << "pamwriter: cannot read a P-384 private key from " << key << "\n";
    return 1;
  }

  pamwriter::Package package;
  for (const auto& s : strings) {
    // Splits at the first '=', so a=b=c gives key a and value b=c; an empty value is allowed, but
    // a missing '=' or an empty key is not.
    const auto eq = s.find('=');
    auto k = plat::Utf8ToWide(s.substr(0, eq));
    auto val = plat::Utf8ToWide(eq == std::string::npos ? std::string() : s.substr(eq + 1));
    if (!k || !val || eq == std::string::npos || k->empty()) return Usage("--string takes key=value in UTF-8, not " + s);
    package.AddString(*k, *val);
  }
  std::error_code ec;
  std::vector<fs::path> paths;
  // Only regular files are kept; the first iteration error ends the walk and the run exits with
  // code 1.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  if (ec) {
    std::cerr << "pamwriter: cannot read " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  // Sorting fixes the entry order regardless of how the directory lists its files;
  // std::filesystem::path compares element by element.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // Entry names are relative to FOLDER with '\\' separators, e.g. FOLDER/img/a.png becomes
    // img\a.png.
    std::string name = fs::relative(p, folder).generic_string();
    std::replace(name.begin(), name.end(), '/', '\\');
    auto wide = plat::Utf8ToWide(name);
    if (!wide) {
      std::cerr << "pamwriter: " << p << ": the name is not UTF-8 text\n";
      return 1;
    }
    auto content = pamwriter::ReadFile(p.string());
    if (!content) {
      std::cerr << "pamwriter: cannot read " << p << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // The extension includes its dot and is compared case-sensitively, so --bcj2 .exe matches
    // tool.exe but not TOOL.EXE.
    const std::string ext = p.extension().string();
    const bool bcj2 = std::find(bcj2Extensions.begin(), bcj2Extensions.end(), ext) != bcj2Extensions.end();
    package.AddFile(*wide, std::move(*content), bcj2);
  }
  try {
    // Compression and signing failures arrive as exceptions and end the run with exit code 1.
    const auto bytes =
        pamwriter::Build(package.Lay(static_cast<std::uint16_t>(format), compress, lzma), signer.get());
    if (!pamwriter::WriteFile(out, bytes)) {
      std::cerr << "pamwriter: cannot write " << out << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // The count printed is the number of regular files found.
    std::cout << out << ": " << paths.size() << " files, " << bytes.size() << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "pamwriter: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
