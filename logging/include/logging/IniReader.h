// Ini readers. Fendral::CBaseIniReader reads an ini file once into memory and writes single values back
// through the profile functions; Fendral::CObfuscatedIniReader answers reads only with values kept in the
// scrambled form (two entries: "_" + key holding a 36-byte header, key holding the scrambled bytes, both as
// hexadecimal with a checksum) and writes only that form. Files are UTF-8. Section and key names compare
// exactly, case included; reads name an entry "section.key", split at the first '.'.
// A reader serves one thread at a time; failures are false results, nothing is logged.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/WinTypes.h"

namespace Fendral {

class CBaseIniReader {
 public:
  CBaseIniReader() = default;
  CBaseIniReader(const CBaseIniReader&) = delete;
  CBaseIniReader& operator=(const CBaseIniReader&) = delete;
  virtual ~CBaseIniReader() = default;

  // Reads and parses the file; false for an empty path or a file that cannot be opened. The path becomes the
  // reader's file, and stays so when the file does not exist yet (writes create it).
  virtual bool Load(const wchar_t* path);
  // Parses text read from the file at path (which becomes the reader's file); false for an empty path.
  virtual bool LoadText(const wchar_t* path, std::string_view text);
  virtual bool GetInt(const wchar_t* section, const wchar_t* key, int& value);
  virtual bool GetString(const wchar_t* section, const wchar_t* key, std::wstring& value);
  virtual bool GetInt(const wchar_t* dottedName, int& value) = 0;
  virtual bool GetString(const wchar_t* dottedName, std::wstring& value) = 0;
  virtual bool GetSection(const wchar_t* section, std::map<std::wstring, std::wstring>& entries) = 0;
  virtual bool WriteInt(const wchar_t* section, const wchar_t* key, int value);
  // Writes a plain value to the file and keeps it; false without a file.
  virtual bool WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value);
  // Stores one entry; false when nothing new was stored.
  virtual bool AddEntry(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                        bool overwrite) = 0;
  // Parses one line of the file (UTF-8, without its line end); true when it opened a section or stored an entry.
  virtual bool ParseLine(const std::string& line);

  const std::wstring& path() const { return m_path; }
  DWORD entryCount() const { return m_entries; }
  DWORD sectionCount() const { return m_sections; }

 protected:
  std::wstring m_path;
  std::wstring m_section;
  DWORD m_entries = 0;
  DWORD m_sections = 0;
};

class CObfuscatedIniReader : public CBaseIniReader {
 public:
  struct Entry {
    std::wstring value;
    bool obfuscated = false;
    DWORD type = 1;  // 1 string, 4 number
  };

  CObfuscatedIniReader() = default;

  // Starts from empty maps; after a successful load decodes the scrambled pairs.
  bool Load(const wchar_t* path) override;
  bool LoadText(const wchar_t* path, std::string_view text) override;
  // The leading signed decimal number of the value (0 when there is none).
  bool GetInt(const wchar_t* dottedName, int& value) override;
  // Only values decoded from a scrambled pair or written through this reader.
  bool GetString(const wchar_t* dottedName, std::wstring& value) override;
  using CBaseIniReader::GetInt;
  using CBaseIniReader::GetString;
  // Every entry of the section, scrambled or not.
  bool GetSection(const wchar_t* section, std::map<std::wstring, std::wstring>& entries) override;
  bool WriteInt(const wchar_t* section, const wchar_t* key, int value) override;
  // False without a file or for an empty text.
  bool WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value) override;
  bool AddEntry(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                bool overwrite) override;

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::wstring, std::wstring>& p) const {
      return std::hash<std::wstring>()(p.first) * 31 + std::hash<std::wstring>()(p.second);
    }
  };
  bool WriteScrambled(const wchar_t* section, const wchar_t* key, const std::string& plain, DWORD type);
  void DecodePending();

  std::unordered_map<std::wstring, std::unordered_map<std::wstring, Entry>> m_map;
  std::unordered_map<std::pair<std::wstring, std::wstring>, std::wstring, PairHash> m_pending;
  const bool m_obfuscatedOnly = true;
};

}  // namespace Fendral
