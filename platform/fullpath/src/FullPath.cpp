// Lexical full path names over getcwd.
#include "platform/FullPath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Text.h"

namespace plat {

std::wstring FullPathFrom(std::wstring_view currentDirectory, std::wstring_view path) {
  std::wstring joined;
  // A leading slash of either kind makes the path absolute, so the current directory is not used.
  const bool absolute = !path.empty() && (path.front() == L'/' || path.front() == L'\\');
  if (!absolute) {
    joined.assign(currentDirectory);
    joined += L'/';
  }
  joined.append(path);
  // Backslashes are changed after joining, so those in currentDirectory become separators too.
  for (auto& c : joined)
    if (c == L'\\') c = L'/';
  // Taken before parts are dropped; size > 1 keeps "/" alone from counting.
  const bool trailing = joined.size() > 1 && joined.back() == L'/';

  std::vector<std::wstring_view> parts;
  const std::wstring_view all(joined);
  std::size_t pos = 0;
  // Using <= also visits the text after the last "/". For example, "/cur/dir/../a.pam" gives cur
  // and dir, then dir is popped by "..", then a.pam: "/cur/a.pam".
  while (pos <= all.size()) {
    std::size_t next = all.find(L'/', pos);
    if (next == std::wstring_view::npos) next = all.size();
    const std::wstring_view part = all.substr(pos, next - pos);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::wstring out;
  for (const auto& part : parts) {
    out += L'/';
    out.append(part);
  }
  // When no parts are left the result is "/".
  if (out.empty() || trailing) out += L'/';
  return out;
}

std::optional<std::wstring> GetFullPathNameW(std::wstring_view path) {
  if (path.empty()) return std::nullopt;
  const bool absolute = path.front() == L'/' || path.front() == L'\\';
  std::wstring current;
  if (!absolute) {
    std::vector<char> buffer(256);
    // Doubles the buffer on ERANGE up to about 1 MiB; any other error gives nullopt.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
      buffer.resize(buffer.size() * 2);
    }
    auto wide = Utf8ToWide(buffer.data());
    if (!wide) return std::nullopt;
    current = std::move(*wide);
  }
  return FullPathFrom(current, path);
}

}  // namespace plat
