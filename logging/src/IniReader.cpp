// Ini readers and the scrambled ini entries.
#include "logging/IniReader.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "logging/SettingsScrambler.h"
#include "platform/FileApi.h"
#include "platform/Files.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace Fendral {
namespace {

// Only these six characters count as space, whatever the locale.
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

std::wstring Trim(std::wstring_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::wstring(s);
}

// Splits at the first dot, so "a.b.c" gives section "a" and key "b.c". A name with no dot is
// rejected.
bool SplitDotted(const wchar_t* name, std::wstring& section, std::wstring& key) {
  if (name == nullptr) return false;
  const std::wstring_view s(name);
  const std::size_t dot = s.find(L'.');
  if (dot == std::wstring_view::npos) return false;
  section.assign(s.substr(0, dot));
  key.assign(s.substr(dot + 1));
  return true;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Decodes exactly count bytes from the first 2*count characters and ignores the rest. Fails on a
// short text or a non-hex digit.
bool FromHex(const std::wstring& text, std::size_t count, std::vector<std::uint8_t>& out) {
  if (text.size() < count * 2) return false;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Reads four bytes as a little-endian value; Put32 writes them in the same order.
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Checks scrambled bytes against their header and unscrambles them; false on any mismatch.
bool Unscramble(const std::uint8_t* header, const std::vector<std::uint8_t>& scrambled, std::vector<std::uint8_t>& plain) {
  // The MD5 of the scrambled bytes is checked against header bytes 20 to 35 before the length at
  // offset 8 and the magic at offset 0.
  if (!internal::VerifyMD5(scrambled.data(), scrambled.size(), header + 20, 16)) return false;
  if (Get32(header + 8) != scrambled.size() || Get32(header) != kScrambledMagic) return false;
  plain.resize(scrambled.size());
  SettingsScrambler s(reinterpret_cast<const std::uint8_t*>(kIniScramblerKey), kScramblerKeyLength);
  return s.Unscramble(scrambled.data(), plain.data(), plain.size());
}

}  // namespace

// ---- CBaseIniReader -------------------------------------------------------------------------------------------

bool CBaseIniReader::Load(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return false;
  m_path = path;
  m_section.clear();
  m_entries = 0;
  m_sections = 0;
  // A path with no native form clears m_path, so later writes are refused.
  const auto native = plat::NativePath(path);
  if (!native) {
    m_path.clear();
    return false;
  }
  // A folder or a device is no ini file; a missing one keeps the path for a later write.
  const auto text = plat::ReadRegularFile(*native);
  if (!text) {
    if (errno != ENOENT) m_path.clear();
    return false;
  }
  return LoadText(path, *text);
}

bool CBaseIniReader::LoadText(const wchar_t* path, std::string_view text) {
  if (path == nullptr || path[0] == L'\0') return false;
  m_path = path;
  m_section.clear();
  m_entries = 0;
  m_sections = 0;
  // Whole lines, however long: a line is never split into several entries.
  for (std::size_t start = 0; start < text.size();) {
    // A final line without a newline is still parsed, and a trailing newline adds no empty line.
    // The '\r' of a CRLF ending is dropped before parsing.
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ParseLine(line);
    start = end + 1;
  }
  return true;
}

// Joins section and key with a dot and looks them up through the dotted-name overload.
bool CBaseIniReader::GetInt(const wchar_t* section, const wchar_t* key, int& value) {
  if (section == nullptr || key == nullptr) return false;
  return GetInt((std::wstring(section) + L"." + key).c_str(), value);
}

bool CBaseIniReader::GetString(const wchar_t* section, const wchar_t* key, std::wstring& value) {
  if (section == nullptr || key == nullptr) return false;
  return GetString((std::wstring(section) + L"." + key).c_str(), value);
}

bool CBaseIniReader::WriteInt(const wchar_t* section, const wchar_t* key, int value) {
  return WriteString(section, key, std::to_wstring(value).c_str());
}

// The file is written first, and the cache is updated only after that succeeds, overwriting any
// loaded value.
bool CBaseIniReader::WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  if (m_path.empty() || section == nullptr || key == nullptr || value == nullptr) return false;
  if (!plat::WritePrivateProfileStringW(section, key, value, m_path.c_str())) return false;
  AddEntry(section, key, value, true);
  return true;
}

bool CBaseIniReader::ParseLine(const std::string& line) {
  // Each line is decoded lossily from UTF-8 and trimmed. Blank lines and lines starting with ';'
  // are skipped.
  const std::wstring text = Trim(plat::Utf8ToWideLossy(line));
  if (text.empty() || text.front() == L';') return false;
  // A header such as "[ main ]" makes "main" the current section. An empty header is ignored and
  // the previous section stays current.
  if (text.front() == L'[' && text.back() == L']') {
    std::wstring name = Trim(std::wstring_view(text).substr(1, text.size() - 2));
    if (name.empty()) return false;
    m_section = std::move(name);
    ++m_sections;
    return true;
  }
  // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c". Lines before any
  // header go to the section with the empty name. m_entries counts only entries that AddEntry
  // accepted.
  const std::size_t eq = text.find(L'=');
  if (eq == std::wstring::npos) return false;
  if (!AddEntry(m_section, Trim(std::wstring_view(text).substr(0, eq)), Trim(std::wstring_view(text).substr(eq + 1)),
                false))
    return false;
  ++m_entries;
  return true;
}

// ---- CObfuscatedIniReader ---------------------------------------------------------------------------------------

bool CObfuscatedIniReader::Load(const wchar_t* path) {
  m_map.clear();
  m_pending.clear();
  return CBaseIniReader::Load(path);  // decodes through LoadText
}

bool CObfuscatedIniReader::LoadText(const wchar_t* path, std::string_view text) {
  m_map.clear();
  m_pending.clear();
  if (!CBaseIniReader::LoadText(path, text)) return false;
  // Decoding waits until every line is parsed, so a header line may come before or after the value
  // it describes.
  DecodePending();
  m_pending.clear();
  return true;
}

void CObfuscatedIniReader::DecodePending() {
  for (const auto& [name, headerText] : m_pending) {
    auto sec = m_map.find(name.first);
    if (sec == m_map.end()) continue;
    auto it = sec->second.find(name.second);
    if (it == sec->second.end()) continue;
    Entry& entry = it->second;
    std::vector<std::uint8_t> header;
    if (!FromHex(headerText, kIniHeaderSize, header)) continue;
    if (Get32(header.data()) != kScrambledMagic || Get32(header.data() + 4) != 1 || Get32(header.data() + 16) == 0)
      continue;
    const DWORD type = Get32(header.data() + 12);
    std::vector<std::uint8_t> scrambled, plain;
    if (type == 1) {
      // The value's last two hex digits are not decoded: ten characters give (10 - 1) / 2 = 4
      // bytes. Unscramble then checks that count against the header's length.
      if (entry.value.empty() || !FromHex(entry.value, (entry.value.size() - 1) / 2, scrambled)) continue;
      if (!Unscramble(header.data(), scrambled, plain)) continue;
      auto text = plat::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      if (!text) continue;
      entry.value = std::move(*text);
    } else if (type == 4) {
      if (!FromHex(entry.value, 4, scrambled) || !Unscramble(header.data(), scrambled, plain)) continue;
      // The four plain bytes are read little-endian as signed, so FF FF FF FF gives "-1".
      entry.value = std::to_wstring(static_cast<std::int32_t>(Get32(plain.data())));
    } else {
      continue;
    }
    entry.obfuscated = true;
    entry.type = type;
  }
}

bool CObfuscatedIniReader::GetString(const wchar_t* dottedName, std::wstring& value) {
  std::wstring section, key;
  if (!SplitDotted(dottedName, section, key)) return false;
  auto sec = m_map.find(section);
  if (sec == m_map.end()) return false;
  auto it = sec->second.find(key);
  if (it == sec->second.end() || (m_obfuscatedOnly && !it->second.obfuscated)) return false;
  value = it->second.value;
  return true;
}

// Parses like atoi: leading space, one sign, then digits up to the first non-digit. Text with no
// digits gives 0 and still returns true.
bool CObfuscatedIniReader::GetInt(const wchar_t* dottedName, int& value) {
  std::wstring text;
  if (!GetString(dottedName, text)) return false;
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long n = 0;
  while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
    n = n * 10 + (text[i++] - L'0');
    // Clamping at INT_MAX + 1 keeps the sum from overflowing and lets "-2147483648" reach INT_MIN,
    // while "99999999999" ends as INT_MAX at the next step.
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  value = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return true;
}

bool CObfuscatedIniReader::GetSection(const wchar_t* section, std::map<std::wstring, std::wstring>& entries) {
  if (section == nullptr) return false;
  auto sec = m_map.find(section);
  if (sec == m_map.end()) return false;
  for (const auto& [key, entry] : sec->second) entries[key] = entry.value;
  return true;
}

bool CObfuscatedIniReader::AddEntry(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                                    bool overwrite) {
  auto sec = m_map.find(section);
  if (sec != m_map.end() && !overwrite && sec->second.count(key) != 0) return false;  // the first line wins
  if (!key.empty() && key.front() == L'_' && value.size() == 74 && value.compare(0, 8, L"54565247") == 0) {
    m_pending[{section, key.substr(1)}] = value;
    return false;
  }
  m_map[section][key] = Entry{value, false, 1};
  return true;
}

// Writes a header under "_" + key and the scrambled bytes under key. The header holds the magic,
// 1, the plain length, the type, 1, and at offset 20 the MD5 of the scrambled bytes, which
// DecodePending and Unscramble check on load. Empty plain data is refused.
bool CObfuscatedIniReader::WriteScrambled(const wchar_t* section, const wchar_t* key, const std::string& plain,
                                          DWORD type) {
  if (m_path.empty() || section == nullptr || key == nullptr || plain.empty()) return false;
  std::vector<std::uint8_t> scrambled(plain.size());
  SettingsScrambler s(reinterpret_cast<const std::uint8_t*>(kIniScramblerKey), kScramblerKeyLength);
  if (!s.Scramble(reinterpret_cast<const std::uint8_t*>(plain.data()), scrambled.data(), scrambled.size())) return false;
  std::uint8_t header[kIniHeaderSize] = {};
  Put32(header, kScrambledMagic);
  Put32(header + 4, 1);
  Put32(header + 8, static_cast<std::uint32_t>(plain.size()));
  Put32(header + 12, type);
  Put32(header + 16, 1);
  if (!internal::ComputeMD5(scrambled.data(), scrambled.size(), header + 20, 16)) return false;
  const std::wstring headerKey = std::wstring(L"_") + key;
  return plat::WritePrivateProfileStructW(section, headerKey.c_str(), header, kIniHeaderSize, m_path.c_str()) &&
         plat::WritePrivateProfileStructW(section, key, scrambled.data(), static_cast<UINT>(scrambled.size()),
                                          m_path.c_str());
}

bool CObfuscatedIniReader::WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  if (value == nullptr) return false;
  // An empty value yields no bytes and is then refused by WriteScrambled.
  const auto utf8 = plat::WideToUtf8(value);
  if (!utf8) return false;
  // N counts the bytes of the stored text, so text beyond ASCII is kept whole.
  if (!WriteScrambled(section, key, *utf8, 1)) return false;
  // The cache keeps the wide value as given, marked decoded, without reading the file back.
  m_map[section][key] = Entry{value, true, 1};
  return true;
}

bool CObfuscatedIniReader::WriteInt(const wchar_t* section, const wchar_t* key, int value) {
  std::string plain(4, '\0');
  // The int is stored as its four little-endian bytes with type 4, so -1 becomes FF FF FF FF.
  Put32(reinterpret_cast<std::uint8_t*>(plain.data()), static_cast<std::uint32_t>(value));
  if (!WriteScrambled(section, key, plain, 4)) return false;
  m_map[section][key] = Entry{std::to_wstring(value), true, 4};
  return true;
}

}  // namespace Fendral
