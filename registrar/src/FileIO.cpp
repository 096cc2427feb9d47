// C-stream file access; paths reach the file system with "/" separators.
#include "registrar/FileIO.h"

#include <unistd.h>

#include <cstdio>

#include "platform/FileApi.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace Orvex {

// A path the platform cannot convert comes back as an empty string. The string overload of open
// then fails without touching the file system.
std::string NativePath(const std::wstring& path) {
  return plat::NativePath(path).value_or(std::string());
}

namespace {
// A failed fopen gives an empty pointer. Otherwise fclose closes the stream when the last owner
// lets go, so callers never close it themselves.
std::shared_ptr<FILE> Wrap(FILE* f) {
  if (f == nullptr) return {};
  return std::shared_ptr<FILE>(f, [](FILE* g) { std::fclose(g); });
}
// Accepts any non-empty mix of r, w, a, b, + and x, such as "rb" or "wb". Any other character
// refuses the open.
bool ValidMode(const std::string& mode) {
  return !mode.empty() && mode.find_first_not_of("rwab+x") == std::string::npos;
}
}  // namespace

std::shared_ptr<FILE> FileIO::open(const std::string& path, const std::string& mode) {
  if (path.empty() || !ValidMode(mode)) return {};
  return Wrap(std::fopen(NativePath(plat::Utf8ToWideLossy(path)).c_str(), mode.c_str()));
}

std::shared_ptr<FILE> FileIO::open(const std::wstring& path, const std::wstring& mode) {
  return open(NativePath(path), plat::WideToUtf8Lossy(mode));
}

// True only when the file can be opened for binary reading. The stream closes again when f goes
// out of scope.
bool FileIO::exists(const std::wstring& path) {
  auto f = open(path, std::wstring(L"rb"));
  return static_cast<bool>(f);
}

bool FileIO::replace(const std::wstring& temporaryPath, const std::wstring& path) {
  return plat::ReplaceFile(NativePath(temporaryPath), NativePath(path));
}

// unlink returns 0 on success, so any failure, including a missing file, gives false.
bool FileIO::remove(const std::wstring& path) { return ::unlink(NativePath(path).c_str()) == 0; }

}  // namespace Orvex
