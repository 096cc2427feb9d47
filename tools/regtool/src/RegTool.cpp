// regtool commands:
//   query  KEY [/v NAME | /ve] [/s] [/obf] [/data]
//   add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/se SEPARATOR] [/obf] [/f]
//   delete KEY [/v NAME | /ve | /va] [/f]
#include "RegTool.h"

#include <cstring>
#include <cwchar>
#include <optional>
#include <vector>

#include "logging/ObfuscatedRegKey.h"
#include "platform/Registry.h"
#include "platform/SystemMessages.h"
#include "platform/Text.h"

namespace regtool {
namespace {

constexpr const char* kUsageText =
    "Usage:\n"
    "  regtool query  KEY [/v NAME | /ve] [/s] [/obf] [/data]\n"
    "  regtool add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/se SEP] [/obf] [/f]\n"
    "  regtool delete KEY [/v NAME | /ve | /va] [/f]\n"
    "KEY is HKLM\\path or HKCU\\path (also HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER); the parts of a path are\n"
    "separated by \\ as on Windows (quote the key in a shell: 'HKLM\\SOFTWARE\\Tavrix'); a / is no separator.\n"
    "TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.\n"
    "DATA: numbers in decimal or 0x hexadecimal; binary as hexadecimal digits; multi-strings separated by\n"
    "SEP (default the two characters \\0). /ve names the default value, /va all values of the key.\n"
    "/obf reads or writes the value in the scrambled settings form. /data prints only the value's data.\n"
    "Options may start with '/' or '-'. Nothing is ever asked: /f is accepted and changes nothing.\n"
    "The registry store lies under the machine root (LUMERIS_ROOT, default /var/lib/lumeris): HKLM in\n"
    "<root>/registry/HKLM.hive, HKCU in <root>/registry/users/<uid>.hive; nothing else is read or written.\n"
    "Exit codes: 0 done, 1 key or value not found, 2 wrong command line, 3 the registry refused (the reason\n"
    "is printed).\n";

// Run fills these from the command line; the command functions only read them.
struct Options {
  std::string command;
  HKEY root = nullptr;
  std::wstring rootName;
  std::wstring path;
  std::optional<std::wstring> value;  // L"" for the default value
  bool allValues = false;
  bool recursive = false;
  bool obfuscated = false;
  bool dataOnly = false;
  DWORD type = REG_SZ;
  std::wstring data;
  // Two characters, backslash and zero, not a NUL; FormatData joins multi-strings with the same
  // text, so its output can be passed back to add.
  std::wstring separator = L"\\0";
};

// Names accepted by /t, matched ignoring A–Z case, and printed by TypeName.
const struct {
  const wchar_t* name;
  DWORD type;
} kTypes[] = {{L"REG_SZ", REG_SZ},       {L"REG_EXPAND_SZ", REG_EXPAND_SZ}, {L"REG_MULTI_SZ", REG_MULTI_SZ},
              {L"REG_DWORD", REG_DWORD}, {L"REG_QWORD", REG_QWORD},         {L"REG_BINARY", REG_BINARY},
              {L"REG_NONE", REG_NONE}};

std::wstring TypeName(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  // Types outside the table print as REG_TYPE_ plus the decimal number, e.g. 42 gives REG_TYPE_42.
  return L"REG_TYPE_" + std::to_wstring(type);
}

std::string Narrow(const std::wstring& w) { return plat::WideToUtf8Lossy(w); }

bool ParseKey(const std::wstring& text, Options& o) {
  const std::size_t slash = text.find(L'\\');
  const std::wstring root = text.substr(0, slash);
  o.path = slash == std::wstring::npos ? L"" : text.substr(slash + 1);
  if (plat::EqualsNoCaseAZ(root, L"HKLM") || plat::EqualsNoCaseAZ(root, L"HKEY_LOCAL_MACHINE")) {
    o.root = HKEY_LOCAL_MACHINE;
    o.rootName = L"HKEY_LOCAL_MACHINE";
  } else if (plat::EqualsNoCaseAZ(root, L"HKCU") || plat::EqualsNoCaseAZ(root, L"HKEY_CURRENT_USER")) {
    o.root = HKEY_CURRENT_USER;
    o.rootName = L"HKEY_CURRENT_USER";
  } else {
    return false;
  }
  while (!o.path.empty() && o.path.back() == L'\\') o.path.pop_back();
  return true;
}

// Accepts only digits, in decimal or after a 0x prefix in hexadecimal; empty text, a sign, a
// space, any stray character or a value above max gives nullopt.
std::optional<std::uint64_t> ParseNumber(const std::wstring& s, std::uint64_t max) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  int base = 10;
  // The prefix counts only when something follows it, so "0x" alone is read as decimal and fails
  // at the x.
  if (s.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) {
    base = 16;
    i = 2;
  }
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    int d;
    const wchar_t c = s[i];
    if (c >= L'0' && c <= L'9') d = c - L'0';
    else if (base == 16 && c >= L'a' && c <= L'f') d = c - L'a' + 10;
    else if (base == 16 && c >= L'A' && c <= L'F') d = c - L'A' + 10;
    else return std::nullopt;
    // Rejects before multiplying whenever v*base+d would exceed max, so nothing wraps; e.g. with
    // max 0xFF, "0x100" stops at its last digit because 16 > (255-0)/16 = 15.
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// The bytes to store for the type and data text; nullopt when the data does not fit the type.
std::optional<std::vector<std::uint8_t>> Encode(const Options& o) {
  std::vector<std::uint8_t> out;
  // Appends the characters and their terminating NUL as raw wchar_t units, sizeof(wchar_t) bytes
  // each, in host byte order.
  auto appendWide = [&out](const std::wstring& w) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(w.c_str());
    out.insert(out.end(), p, p + (w.size() + 1) * sizeof(wchar_t));
  };
  switch (o.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      appendWide(o.data);
      return out;
    case REG_MULTI_SZ: {
      // Empty data stores an empty list, just the final terminator.
      if (!o.data.empty()) {
        std::size_t start = 0;
        while (true) {
          // An empty separator makes the whole data a single string.
          const std::size_t at = o.separator.empty() ? std::wstring::npos : o.data.find(o.separator, start);
          const std::wstring part = o.data.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start);
          if (part.empty()) return std::nullopt;  // an empty string would end the list early
          appendWide(part);
          if (at == std::wstring::npos) break;
          // With the default separator, a\0b stores a, NUL, b, NUL and the closing NUL; a\0 or
          // a\0\0b is rejected because one part is empty.
          start = at + o.separator.size();
        }
      }
      appendWide(L"");
      return out;
    }
    case REG_DWORD: {
      const auto v = ParseNumber(o.data, 0xFFFFFFFFull);
      if (!v) return std::nullopt;
      // The range check already bounded the value, so the cast loses nothing; the bytes are copied
      // in host byte order, as for REG_QWORD below.
      const auto d = static_cast<std::uint32_t>(*v);
      out.resize(4);
      std::memcpy(out.data(), &d, 4);
      return out;
    }
    case REG_QWORD: {
      const auto v = ParseNumber(o.data, ~0ull);
      if (!v) return std::nullopt;
      out.resize(8);
      std::memcpy(out.data(), &*v, 8);
      return out;
    }
    // REG_BINARY, REG_NONE and any other type take pairs of hex digits, e.g. 0aFF gives the bytes
    // 0A FF; an odd count or a non-hex digit fails, and empty data stores no bytes.
    default: {
      if (o.data.size() % 2 != 0) return std::nullopt;
      for (std::size_t i = 0; i < o.data.size(); i += 2) {
        const auto v = ParseNumber(L"0x" + o.data.substr(i, 2), 0xFF);
        if (!v) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*v));
      }
      return out;
    }
  }
}

// Renders stored bytes: strings as UTF-8, a 4-byte DWORD or 8-byte QWORD as lowercase hex with 0x,
// and everything else, numbers of the wrong size included, as uppercase hex digit pairs.
std::string FormatData(DWORD type, const std::vector<std::uint8_t>& data) {
  static const char* hex = "0123456789ABCDEF";
  char buf[32];
  std::wstring text;
  // The bytes are reinterpreted as wchar_t units; trailing bytes that do not fill a unit are
  // ignored.
  const std::size_t chars = data.size() / sizeof(wchar_t);
  text.resize(chars);
  if (chars != 0) std::memcpy(text.data(), data.data(), chars * sizeof(wchar_t));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // c_str() cuts the text at its first NUL, so the terminator and anything after it are not
      // printed.
      return Narrow(std::wstring(text.c_str()));
    case REG_MULTI_SZ: {
      // Every string ends with NUL and an empty string ends the list; empty strings inside it are entries.
      std::vector<std::wstring> entries;
      std::size_t start = 0;
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != L'\0') continue;
        entries.push_back(text.substr(start, at - start));
        start = at + 1;
      }
      if (start < text.size()) entries.push_back(text.substr(start));  // a last string without its NUL
      else if (!entries.empty() && entries.back().empty()) entries.pop_back();
      std::string joined;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) joined += "\\0";
        joined += Narrow(entries[i]);
      }
      return joined;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        std::uint32_t v;
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buf, sizeof buf, "0x%x", v);
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        std::uint64_t v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    default:
      break;
  }
  std::string out;
  for (std::uint8_t b : data) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Callers pass only failures: ERROR_FILE_NOT_FOUND yields kNotFound, any other code kFailed with
// the system description printed.
int Report(LONG code, const std::string& what, std::ostream& err) {
  if (code == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    err << "ERROR: " << what << ": the registry key or value was not found.\n";
    return kNotFound;
  }
  err << "ERROR: " << what << ": " << plat::ErrorDescription(static_cast<DWORD>(code)) << "\n";
  return kFailed;
}

// The default value is named by the empty string and prints as (Default).
std::string ValueLabel(const std::wstring& name) { return name.empty() ? "(Default)" : Narrow(name); }

// Reads the type and bytes in two calls, first for the size and then for the data, and resizes
// data to the size the second call reports; returns the code of the first failing call.
LONG ReadValue(HKEY key, const Options& o, const std::wstring& name, DWORD& type, std::vector<std::uint8_t>& data) {
  if (o.obfuscated) {
    Fendral::CObfuscatedRegKeyImpl impl;
    impl.Attach(key);
    DWORD size = 0;
    LONG rc = impl.QueryValue(name.c_str(), &type, nullptr, &size);
    if (rc == 0) {
      data.resize(size);
      rc = impl.QueryValue(name.c_str(), &type, data.data(), &size);
      data.resize(size);
    }
    impl.Detach();
    return rc;
  }
  DWORD size = 0;
  LONG rc = plat::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != 0) return rc;
  data.resize(size);
  rc = plat::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
  data.resize(size);
  return rc;
}

// Prints the key name, one line per value, then the subkeys: only their names without /s,
// otherwise each subtree in turn after a blank line. An unreadable value is printed with its code
// and skipped, while an enumeration or open failure stops the whole query with that error.
int QueryKey(HKEY key, const std::wstring& fullName, const Options& o, std::ostream& out, std::ostream& err) {
  out << Narrow(fullName) << "\n";
  wchar_t name[kRegMaxValueNameLength + 1];
  for (DWORD i = 0;; ++i) {
    DWORD chars = kRegMaxValueNameLength + 1;
    const LONG rc = plat::RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    if (rc != 0) return Report(rc, Narrow(fullName), err);
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    const LONG read = ReadValue(key, o, name, type, data);
    if (read != 0) {
      out << "    " << ValueLabel(name) << "    (unreadable, code " << read << ")\n";
      continue;
    }
    out << "    " << ValueLabel(name) << "    " << Narrow(TypeName(type)) << "    " << FormatData(type, data) << "\n";
  }
  // Subkey names are all collected before any child is opened, so recursion never runs during this
  // key's enumeration.
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    DWORD chars = 256;
    const LONG rc = plat::RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    if (rc != 0) return Report(rc, Narrow(fullName), err);
    subkeys.emplace_back(name);
  }
  for (const auto& sub : subkeys) {
    const std::wstring subName = fullName + L"\\" + sub;
    if (!o.recursive) {
      out << Narrow(subName) << "\n";
      continue;
    }
    out << "\n";
    HKEY child = nullptr;
    const LONG rc = plat::RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child);
    if (rc != 0) return Report(rc, Narrow(subName), err);
    const int r = QueryKey(child, subName, o, out, err);
    // The child is closed before its result is checked, so an early return leaves no handle open.
    plat::RegCloseKey(child);
    if (r != kOk) return r;
  }
  return kOk;
}

int Query(const Options& o, std::ostream& out, std::ostream& err) {
  const std::wstring fullName = o.path.empty() ? o.rootName : o.rootName + L"\\" + o.path;
  HKEY key = nullptr;
  LONG rc = plat::RegOpenKeyExW(o.root, o.path.c_str(), 0, KEY_READ, &key);
  if (rc != 0) return Report(rc, Narrow(fullName), err);
  int result = kOk;
  // With /v or /ve only that value is printed, or just its data with /data; otherwise the whole
  // key is listed.
  if (o.value) {
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    rc = ReadValue(key, o, *o.value, type, data);
    if (rc != 0) {
      result = Report(rc, Narrow(fullName) + "\\" + ValueLabel(*o.value), err);
    } else if (o.dataOnly) {
      out << FormatData(type, data) << "\n";
    } else {
      out << Narrow(fullName) << "\n    " << ValueLabel(*o.value) << "    " << Narrow(TypeName(type)) << "    "
          << FormatData(type, data) << "\n";
    }
  } else {
    result = QueryKey(key, fullName, o, out, err);
  }
  // Every path after a successful open reaches this close.
  plat::RegCloseKey(key);
  return result;
}

// Opens the key, creating it when missing; without /v or /ve nothing else happens. The key is
// created before Encode checks the data, so it remains even when the data is rejected with kUsage.
int Add(const Options& o, std::ostream& err) {
  const std::string where = Narrow(o.rootName + L"\\" + o.path);
  HKEY key = nullptr;
  LONG rc = plat::RegCreateKeyExW(o.root, o.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != 0) return Report(rc, where, err);
  int result = kOk;
  if (o.value) {
    const auto bytes = Encode(o);
    if (!bytes) {
      err << "ERROR: the data does not fit the type " << Narrow(TypeName(o.type)) << ".\n";
      result = kUsage;
    } else {
      if (o.obfuscated) {
        Fendral::CObfuscatedRegKeyImpl impl;
        impl.Attach(key);
        rc = impl.SetValue(o.value->c_str(), o.type, bytes->data(), static_cast<DWORD>(bytes->size()));
        impl.Detach();
      } else {
        rc = plat::RegSetValueExW(key, o.value->c_str(), 0, o.type, bytes->data(), static_cast<DWORD>(bytes->size()));
      }
      if (rc != 0) result = Report(rc, where + "\\" + ValueLabel(*o.value), err);
    }
  }
  plat::RegCloseKey(key);
  return result;
}

// Without /v, /ve or /va the whole key goes through plat::SHDeleteKeyW; otherwise the key is
// opened and either the named value or every value is deleted, leaving its subkeys in place.
int Delete(const Options& o, std::ostream& err) {
  const std::string where = Narrow(o.rootName + L"\\" + o.path);
  if (!o.value && !o.allValues) {
    if (o.path.empty()) {
      err << "ERROR: a root key cannot be deleted.\n";
      return kUsage;
    }
    const LONG rc = static_cast<LONG>(plat::SHDeleteKeyW(o.root, o.path.c_str()));
    return rc == 0 ? kOk : Report(rc, where, err);
  }
  HKEY key = nullptr;
  LONG rc = plat::RegOpenKeyExW(o.root, o.path.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key);
  if (rc != 0) return Report(rc, where, err);
  if (o.value) {
    rc = plat::RegDeleteValueW(key, o.value->c_str());
  } else {
    wchar_t name[kRegMaxValueNameLength + 1];
    DWORD chars = kRegMaxValueNameLength + 1;
    // Always reads index 0 because each deletion shifts the remaining values down; chars is reset
    // each round because the call overwrites it. ERROR_NO_MORE_ITEMS marks an empty key and counts
    // as success.
    while ((rc = plat::RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr)) == 0) {
      rc = plat::RegDeleteValueW(key, name);
      if (rc != 0) break;
      chars = kRegMaxValueNameLength + 1;
    }
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) rc = 0;
  }
  plat::RegCloseKey(key);
  return rc == 0 ? kOk : Report(rc, where, err);
}

// Accepts '/' or '-' followed by name in any A–Z case; a lone / or - is never an option, and the
// name "-help" lets --help match.
bool IsOption(const std::string& a, const char* name) {
  return a.size() > 1 && (a[0] == '/' || a[0] == '-') && plat::EqualsNoCaseAZ(std::string_view(a).substr(1), name);
}

}  // namespace

// Parses the command, the key, then options in any order, and dispatches to Query, Add or Delete;
// every command-line error returns kUsage before the registry is touched.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || IsOption(args[0], "?") || IsOption(args[0], "h") || IsOption(args[0], "help") ||
      IsOption(args[0], "-help")) {
    (args.empty() ? err : out) << kUsageText;
    return args.empty() ? kUsage : kOk;
  }
  Options o;
  // Commands are matched ignoring A–Z case, so QUERY also works.
  o.command = plat::ToLowerAZ(args[0]);
  if (o.command != "query" && o.command != "add" && o.command != "delete") {
    err << "ERROR: unknown command '" << args[0] << "'.\n" << kUsageText;
    return kUsage;
  }
  if (args.size() < 2 || !ParseKey(plat::Utf8ToWideLossy(args[1]), o)) {
    err << "ERROR: a key beginning with HKLM or HKCU is needed.\n";
    return kUsage;
  }
  bool typeGiven = false, dataGiven = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&](std::wstring& into) {
      if (i + 1 >= args.size()) return false;
      into = plat::Utf8ToWideLossy(args[++i]);
      return true;
    };
    std::wstring text;
    // A later /v or /ve replaces an earlier one; options are recognised only for the commands that
    // accept them, so /t on query is an unexpected argument.
    if (IsOption(a, "v")) {
      // The comma operator writes the message, then returns kUsage.
      if (!next(text)) return err << "ERROR: /v needs a value name.\n", kUsage;
      o.value = text;
    } else if (IsOption(a, "ve")) {
      o.value = L"";
    } else if (IsOption(a, "va") && o.command == "delete") {
      o.allValues = true;
    } else if (IsOption(a, "t") && o.command == "add") {
      if (!next(text)) return err << "ERROR: /t needs a type.\n", kUsage;
      bool known = false;
      for (const auto& t : kTypes)
        if (plat::EqualsNoCaseAZ(text, t.name)) o.type = t.type, known = true;
      if (!known) return err << "ERROR: unknown type '" << Narrow(text) << "'.\n", kUsage;
      typeGiven = true;
    } else if (IsOption(a, "d") && o.command == "add") {
      if (!next(o.data)) return err << "ERROR: /d needs data.\n", kUsage;
      dataGiven = true;
    } else if (IsOption(a, "se") && o.command == "add") {
      if (!next(o.separator)) return err << "ERROR: /se needs a separator.\n", kUsage;
    } else if (IsOption(a, "s") && o.command == "query") {
      o.recursive = true;
    } else if (IsOption(a, "obf") && o.command != "delete") {
      o.obfuscated = true;
    } else if (IsOption(a, "data") && o.command == "query") {
      o.dataOnly = true;
    } else if (IsOption(a, "f")) {
    } else {
      err << "ERROR: unexpected argument '" << a << "'.\n" << kUsageText;
      return kUsage;
    }
  }
  // /ve also sets value, so it is refused together with /va as well.
  if (o.allValues && o.value) return err << "ERROR: /va and /v cannot be combined.\n", kUsage;
  // On add, /t, /d and /obf need a named value; on query /obf without /v applies to every value
  // read.
  if ((typeGiven || dataGiven || o.obfuscated) && o.command == "add" && !o.value)
    return err << "ERROR: /t, /d and /obf need /v or /ve.\n", kUsage;
  if (o.dataOnly && !o.value) return err << "ERROR: /data needs /v or /ve.\n", kUsage;
  if (o.command == "query") return Query(o, out, err);
  if (o.command == "add") return Add(o, err);
  return Delete(o, err);
}

}  // namespace regtool
