// Profile file writes over whole-file atomic replacement.
#include "platform/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileApi.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

namespace plat {
namespace {

// Implements the profile writes by reading the whole file into lines, editing the lines of one
// section and writing them all back. Write checks its arguments, then under gWriteMu reads with
// ReadLines, finds the section's header and end with SectionOf and the key within it with KeyOf,
// and stores the result with ReplaceFile using the old permission bits. The std::mutex covers only
// threads of this process.
std::mutex gWriteMu;

// Strips spaces, tabs and carriage returns from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The section a line opens, if it is a header.
std::optional<std::string_view> SectionOf(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const std::size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Returns the name between '[' and the first ']', trimmed; text after ']' is ignored, e.g. "[
  // Main ] x" gives "Main".
  return Trim(t.substr(1, close - 1));
}

// Returns the trimmed name before the first '=', e.g. "  Path = a=b" gives "Path". Lines starting
// with ';' and lines without '=' have no key.
std::optional<std::string_view> KeyOf(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return std::nullopt;
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(0, eq));
}

// Reads the file's lines and, when it exists, its permission bits (kept by the replacement). A file with the
// read-only attribute (no write bit for its owner) or one the caller may not write is refused.
bool ReadLines(const std::string& path, std::vector<std::string>& lines, std::optional<unsigned>& mode,
               DWORD& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: there are no lines and no mode, and the write creates the file.
    if (errno == ENOENT) return true;
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0 ||
      faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    close(fd);
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  // All mode bits, setuid, setgid and sticky included, are passed on to the replacement file.
  mode = static_cast<unsigned>(st.st_mode & 07777);
  const std::optional<std::string> read = plat::ReadWholeFile(fd);
  // errno is saved before close can change it.
  const int readErrno = errno;
  close(fd);
  if (!read) {
    error = Win32ErrorFromErrno(readErrno);
    return false;
  }
  const std::string& text = *read;
  std::size_t start = 0;
  // Splits on LF and drops one CR before it; a final newline adds no empty line, e.g. "a\r\nb\n"
  // gives {a, b}.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return true;
}

bool ReplaceFile(const std::string& path, const std::vector<std::string>& lines, std::optional<unsigned> mode,
                 DWORD& error) {
  std::string text;
  // Every line is written with LF, so a CRLF file comes back with LF endings.
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  const bool written = mode ? WriteFileAtomically(path, text.data(), text.size(), *mode, true)
                            : WriteFileAtomically(path, text.data(), text.size());
  if (!written) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL Write(const wchar_t* section, const wchar_t* key, const std::optional<std::wstring>& value,
           const wchar_t* fileName) {
  if (section == nullptr || fileName == nullptr || fileName[0] == L'\0') return Fail(ERROR_INVALID_PARAMETER);
  const auto path = NativePath(fileName);
  const auto sec = WideToUtf8(section);
  // A null key or value becomes an empty string only so the checks below can run; the null
  // pointers still choose deletion.
  const auto k = key == nullptr ? std::optional<std::string>(std::string()) : WideToUtf8(key);
  const auto v = value ? WideToUtf8(*value) : std::optional<std::string>(std::string());
  if (!path || !sec || !k || !v) return Fail(ERROR_INVALID_PARAMETER);
  // A CR or LF inside a name or value would split it into separate lines when the file is read
  // back.
  for (const std::string* s : {&*sec, &*k, &*v})
    if (s->find_first_of("\r\n") != std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
  // A key containing '=' could never be found again, because KeyOf cuts at the first '='.
  if (key != nullptr && (k->empty() || k->find('=') != std::string::npos)) return Fail(ERROR_INVALID_PARAMETER);

  std::lock_guard<std::mutex> lock(gWriteMu);
  std::vector<std::string> lines;
  DWORD error = 0;
  std::optional<unsigned> mode;
  if (!ReadLines(*path, lines, mode, error)) return Fail(error);

  // Locate the section: its header line and the end of its lines.
  std::size_t header = lines.size();
  // Only the first matching header counts; a later section with the same name is not touched.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto s = SectionOf(lines[i]);
    if (s && EqualsNoCaseAZ(*s, *sec)) {
      header = i;
      break;
    }
  }
  std::size_t end = lines.size();
  // The section ends at the next header or at the end of the file. Blank and comment lines in
  // between belong to it.
  if (header < lines.size()) {
    for (std::size_t i = header + 1; i < lines.size(); ++i)
      if (SectionOf(lines[i])) {
        end = i;
        break;
      }
  }

  if (key == nullptr) {  // delete the section
    // Deleting a section or key that is not there returns TRUE without writing, so no file is
    // created.
    if (header == lines.size()) return TRUE;
    // Removes the header and everything up to the next header, comments and blank lines included.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header), lines.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    std::size_t found = lines.size();
    if (header < lines.size())
      for (std::size_t i = header + 1; i < end; ++i) {
        const auto kk = KeyOf(lines[i]);
        if (kk && EqualsNoCaseAZ(*kk, *k)) {
          found = i;
          break;
        }
      }
    if (!value) {  // delete the key
      if (found == lines.size()) return TRUE;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
    } else if (found != lines.size()) {
      lines[found] = *k + "=" + *v;
    } else if (header == lines.size()) {
      lines.push_back("[" + *sec + "]");
      lines.push_back(*k + "=" + *v);
    } else {
      // E.g. for the lines [s], a=1, a blank line and [t]: end is 3, at steps back to 2, and the
      // new key goes between a=1 and the blank line.
      std::size_t at = end;
      while (at > header + 1 && Trim(lines[at - 1]).empty()) --at;  // before the blank lines that end the section
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), *k + "=" + *v);
    }
  }
  if (!ReplaceFile(*path, lines, mode, error)) return Fail(error);
  return TRUE;
}

}  // namespace

BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName) {
  return Write(section, key, value == nullptr ? std::nullopt : std::optional<std::wstring>(value), fileName);
}

BOOL WritePrivateProfileStructW(const wchar_t* section, const wchar_t* key, const void* data, UINT size,
                                const wchar_t* fileName) {
  // A null key cannot delete a whole section here.
  if (key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (data == nullptr) return Write(section, key, std::nullopt, fileName);
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::wstring text;
  text.reserve(size * 2 + 2);
  // E.g. bytes 01 FF give 01FF, and their sum 256 keeps only its low byte 00, giving 01FF00; size
  // 0 gives just 00.
  unsigned sum = 0;
  for (UINT i = 0; i < size; ++i) {
    text.push_back(kHex[p[i] >> 4]);
    text.push_back(kHex[p[i] & 15]);
    sum += p[i];
  }
  text.push_back(kHex[(sum >> 4) & 15]);
  text.push_back(kHex[sum & 15]);
  return Write(section, key, text, fileName);
}

}  // namespace plat
