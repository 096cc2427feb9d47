// The registry calls over the hive store: handles, names, access checks and every operation.
#include "platform/Registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Hive.h"
#include "HiveStore.h"
#include "platform/HandleTable.h"
#include "platform/MachineRoot.h"
#include "platform/Text.h"

namespace plat {
namespace {

using reg::Hive;
using reg::HiveStore;
using reg::Key;
using reg::Value;

// Maps the generic rights onto key rights, in the order read, write, execute, all; Grant passes it
// to MapGenericRights when a key has no descriptor and to AccessCheck when it has one.
constexpr GenericMapping kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
// Every handle to HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER carries this mask. Each call that checks
// a handle mask therefore passes on these roots, including creating subkeys directly under them
// and reading or writing the SACL. Calls that consult a key's own list through KeyAllows still
// decide for themselves.
constexpr DWORD kPredefinedAccess = KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;

// ---- handles -------------------------------------------------------------------------------------------------

struct HandleData {
  // Points at a store returned by HiveStore::ForPath, which keeps one store per path for the life
  // of the process, so the pointer never dangles.
  HiveStore* hive = nullptr;
  // The key is named by id rather than by pointer, so a handle outlives every reread of the file.
  // Each call looks the id up with Hive::Find and answers ERROR_KEY_DELETED once the key is gone.
  std::uint64_t keyId = 0;
  // The rights granted when the handle was opened. Each call checks this mask instead of checking
  // the key's list again.
  DWORD access = 0;
};

HandleTable<HKEY, HandleData>& Handles() {
  // The table is created on first use and never destroyed, so a handle call made while statics are
  // being torn down still finds it.
  static auto* handles = new HandleTable<HKEY, HandleData>(0x1000);  // lives until exit
  return *handles;
}

// This range holds the predefined root handles. Resolve refuses every one of them except the two
// roots it knows, and RegCloseKey treats closing any of them as a success without touching the
// table.
bool IsPredefined(HKEY h) {
  const auto v = reinterpret_cast<std::uintptr_t>(h);
  return v >= 0x80000000u && v <= 0x80000006u;
}

// The two known roots are never stored in the table. Each call builds their HandleData afresh with
// root key id 1 and the full predefined mask. HKEY_CURRENT_USER picks a private hive named after
// the effective uid. Any other handle is copied out of the table.
DWORD Resolve(HKEY h, HandleData& out) {
  if (h == HKEY_LOCAL_MACHINE) {
    out = {&HiveStore::ForPath(RegistryFolder() + "/HKLM.hive", false), 1, kPredefinedAccess};
    return ERROR_SUCCESS;
  }
  if (h == HKEY_CURRENT_USER) {
    out = {&HiveStore::ForPath(RegistryFolder() + "/users/" + std::to_string(geteuid()) + ".hive", true), 1, kPredefinedAccess};
    return ERROR_SUCCESS;
  }
  // A predefined root that has no hive here, such as HKEY_CLASSES_ROOT, is refused before the
  // table is searched.
  if (IsPredefined(h)) return ERROR_INVALID_HANDLE;
  const std::optional<HandleData> found = Handles().Find(h);
  if (!found) return ERROR_INVALID_HANDLE;
  out = *found;
  return ERROR_SUCCESS;
}

// The handle stays in the table until RegCloseKey removes it, even after its key is deleted. Calls
// through it then get ERROR_KEY_DELETED rather than ERROR_INVALID_HANDLE.
HKEY NewHandle(const HandleData& data) { return Handles().Add(data); }

// ---- names ---------------------------------------------------------------------------------------------------

DWORD CheckName(std::wstring_view name, std::size_t maxLength) {
  // Length is checked first, so a name that is too long gives ERROR_INVALID_PARAMETER even when it
  // also holds bad characters.
  if (name.size() > maxLength) return ERROR_INVALID_PARAMETER;
  // Only the whole components "." and ".." are refused; "..x" or "a.b" pass.
  if (name == L"." || name == L"..") return ERROR_BAD_PATHNAME;
  for (wchar_t c : name) {
    const auto u = static_cast<std::uint32_t>(c);
    // The check refuses '/', embedded NULs, values beyond U+10FFFF and every surrogate code unit.
    // With a 32-bit wchar_t this leaves only Unicode scalar values.
    if (c == L'/' || c == L'\0' || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return ERROR_BAD_PATHNAME;
  }
  return ERROR_SUCCESS;
}

// Splits a subkey path at "\"; null or empty gives no components; one trailing "\" is allowed.
DWORD SplitPath(const wchar_t* subKey, std::vector<std::wstring>& parts) {
  parts.clear();
  if (subKey == nullptr) return ERROR_SUCCESS;
  std::wstring_view s(subKey);
  // Only one trailing backslash is dropped. For "a\\" (two backslashes) this leaves "a\", which
  // splits into "a" and an empty part and is refused.
  if (!s.empty() && s.back() == L'\\') s.remove_suffix(1);
  // A lone "\" also gives no components, so it names the handle's own key.
  if (s.empty()) return ERROR_SUCCESS;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(L'\\', start);
    // When no separator is left, the part runs to the end of the string.
    const std::wstring_view part = s.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    // A leading "\" or a doubled "\\" yields an empty part. "\Software" fails on its first part
    // and "a\\b" on its second.
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (const DWORD e = CheckName(part, kRegMaxKeyNameLength)) return e;
    parts.emplace_back(part);
    // The count is checked after the push, so a path of exactly kMaxDepth components is accepted.
    if (parts.size() > reg::kMaxDepth) return ERROR_INVALID_PARAMETER;
    if (end == std::wstring_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// Counts the parent links up to the hive root, which has depth 0. OpenOrCreate compares this count
// with kMaxDepth before adding a level.
std::size_t Depth(const Key* k) {
  std::size_t d = 0;
  for (; k->parent != nullptr; k = k->parent) ++d;
  return d;
}

// ---- access ----------------------------------------------------------------------------------------------------

// The rights a new handle to key gets for desired, or nullopt when the key's DACL refuses them.
std::optional<DWORD> Grant(const Key& key, REGSAM desired) {
  // The WOW64 view bits are stripped, so they neither grant nor cause a denial. The tests open
  // with KEY_WOW64_32KEY and delete with KEY_WOW64_64KEY.
  desired &= ~KEY_WOW64_RES;
  if (!key.security) {
    // A key without a descriptor grants exactly the mapped rights asked for. Asking for KEY_READ
    // gives KEY_READ, and adding MAXIMUM_ALLOWED also adds KEY_ALL_ACCESS.
    const DWORD wanted = MapGenericRights(desired & ~MAXIMUM_ALLOWED, kKeyMapping);
    return (desired & MAXIMUM_ALLOWED) != 0 ? (wanted | KEY_ALL_ACCESS) : wanted;
  }
  // With a descriptor, the key's DACL checked against the process SIDs decides; nullopt means the
  // rights were refused.
  return AccessCheck(*key.security, ProcessSids(), desired, kKeyMapping);
}

// Checks one right against the key's own access list and ignores any handle mask. It is used for
// deletions and for creating keys below ones this call walked through.
bool KeyAllows(const Key& key, DWORD right) { return Grant(key, right).has_value(); }

// Returns nullptr at the first missing component. An empty list returns the starting key itself.
Key* Walk(Key* from, const std::vector<std::wstring>& parts) {
  Key* k = from;
  for (const auto& p : parts) {
    k = k->FindSubkey(p);
    if (k == nullptr) return nullptr;
  }
  return k;
}

// The caller must put the returned key into hive.index, as OpenOrCreate does, or Hive::Find cannot
// reach it by its id.
std::unique_ptr<Key> MakeChild(Hive& hive, const Key& parent, std::wstring name) {
  auto k = std::make_unique<Key>();
  // Takes the hive's next id and advances the counter, so two keys made in one write never share
  // an id.
  k->id = hive.nextId++;
  k->name = std::move(name);
  k->lastWrite = reg::NowFileTime();
  // A child gets a descriptor only when its parent has one with a DACL present. The owner is the
  // process user and the DACL is what InheritedAcl keeps from the parent's. Otherwise the child
  // has none, and Grant grants whatever is asked.
  if (parent.security && parent.security->daclPresent) {
    SecurityDescriptorModel sd;
    sd.owner = ProcessUserSid();
    sd.daclPresent = true;
    sd.dacl = InheritedAcl(parent.security->dacl);
    k->security = std::move(sd);
  }
  return k;
}

void Touch(Key& k) { k.lastWrite = reg::NowFileTime(); }

// Splits the 64-bit tick count into its two halves; for example, 0x0000000100000002 gives low 2
// and high 1. A null destination is ignored, since the time is optional.
void ToFileTime(std::uint64_t ticks, FILETIME* out) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// ---- values ----------------------------------------------------------------------------------------------------

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A null name becomes the empty string. Null and L"" therefore both name the key's default value.
std::wstring WideName(const wchar_t* name) { return name == nullptr ? std::wstring() : std::wstring(name); }

std::wstring NarrowName(const char* name) { return name == nullptr ? std::wstring() : Utf8ToWideLossy(name); }

DWORD QueryValue(HKEY h, const std::wstring& name, DWORD* type, BYTE* data, DWORD* cbData, bool narrow) {
  HandleData hd;
  if (const DWORD e = Resolve(h, hd)) return e;
  // Only the handle mask is checked; the key's list was consulted when the handle was opened.
  if ((hd.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // Data without a size is refused. A size without data is a size query that reports the byte
  // count and copies nothing.
  if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
  return hd.hive->Read([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    const Value* v = k->FindValue(name);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    std::vector<std::uint8_t> converted;
    const std::vector<std::uint8_t>* bytes = &v->data;
    // Narrow calls convert string types from wide text to UTF-8 and report the UTF-8 byte count.
    // "été" plus its NUL, stored as four wide characters, comes back as 6 bytes. An odd number of
    // trailing bytes, beyond whole wide characters, is dropped before conversion.
    if (narrow && IsStringType(v->type)) {
      std::wstring wide(v->data.size() / sizeof(wchar_t), L'\0');
      std::memcpy(wide.data(), v->data.data(), wide.size() * sizeof(wchar_t));
      const std::string u = WideToUtf8Lossy(wide);
      converted.assign(u.begin(), u.end());
      bytes = &converted;
    }
    if (type != nullptr) *type = v->type;
    const auto size = static_cast<DWORD>(bytes->size());
    if (data != nullptr) {
      // When the buffer is too small, the needed size is stored, nothing is copied and
      // ERROR_MORE_DATA is returned.
      if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
      }
      if (size != 0) std::memcpy(data, bytes->data(), size);
    }
    if (cbData != nullptr) *cbData = size;
    return ERROR_SUCCESS;
  });
}

DWORD SetValue(HKEY h, const std::wstring& name, DWORD type, const BYTE* data, DWORD cbData, bool narrow) {
  HandleData hd;
  if (const DWORD e = Resolve(h, hd)) return e;
  if ((hd.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // Null data with a zero size stores an empty value, as the REG_NONE test does. Null data with a
  // nonzero size is refused.
  if (data == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
  // Value names get a length and NUL check only, not CheckName, so '/', "." and ".." are allowed
  // as value names.
  if (name.size() > kRegMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  for (wchar_t c : name)
    if (c == L'\0') return ERROR_INVALID_PARAMETER;
  // The caller's bytes are copied before the store's lock is taken, so the lambda only moves a
  // finished vector.
  std::vector<std::uint8_t> bytes(data, data + cbData);
  // Narrow string data is read as UTF-8 and stored as wide characters sized by the converted
  // length. The six UTF-8 bytes of "grüß" become four wide characters.
  if (narrow && IsStringType(type)) {
    const std::wstring w = Utf8ToWideLossy(std::string_view(reinterpret_cast<const char*>(data), cbData));
    bytes.resize(w.size() * sizeof(wchar_t));
    if (!w.empty()) std::memcpy(bytes.data(), w.data(), bytes.size());
  }
  return hd.hive->Write([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    Value* v = k->FindValue(name);
    // A new value is appended, so values enumerate in the order they were first set. Replacing a
    // value keeps its place and the spelling of its first name.
    if (v == nullptr) {
      k->values.push_back(Value{name, type, {}});
      v = &k->values.back();
    }
    v->type = type;
    v->data = std::move(bytes);
    Touch(*k);
    // Setting dirty is what makes Write commit the change to the file.
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

DWORD DeleteValue(HKEY h, const std::wstring& name) {
  HandleData hd;
  if (const DWORD e = Resolve(h, hd)) return e;
  if ((hd.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return hd.hive->Write([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    // Names are matched by EqualsNoCaseAZ, not byte for byte. Erasing keeps the other values in
    // order.
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const Value& v) { return EqualsNoCaseAZ(v.name, name); });
    if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
    k->values.erase(it);
    Touch(*k);
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

// Leaf removes a key only when it has no subkeys. Tree removes a key with everything below it.
// Contents empties a key of its values and subkeys but keeps the key.
enum class DeleteMode { Leaf, Tree, Contents };

DWORD DeleteKey(HKEY h, const wchar_t* subKey, DeleteMode mode, bool selfAllowed) {
  HandleData hd;
  if (const DWORD e = Resolve(h, hd)) return e;
  std::vector<std::wstring> parts;
  if (const DWORD e = SplitPath(subKey, parts)) return e;
  // An empty path means the handle's own key, and only the tree forms allow it. RegDeleteKeyW(h,
  // L"") gives ERROR_INVALID_PARAMETER.
  if (parts.empty() && !selfAllowed) return ERROR_INVALID_PARAMETER;
  if (mode == DeleteMode::Contents && (hd.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return hd.hive->Write([&](Hive& hive) -> DWORD {
    Key* base = hive.Find(hd.keyId);
    if (base == nullptr) return ERROR_KEY_DELETED;
    Key* target = Walk(base, parts);
    if (target == nullptr) return ERROR_FILE_NOT_FOUND;
    if (mode == DeleteMode::Contents) {
      // Every direct subkey is checked for DELETE before anything is removed, so one refusal
      // leaves the key untouched.
      for (auto& sub : target->subkeys)
        if (!KeyAllows(*sub, DELETE)) return ERROR_ACCESS_DENIED;
      // The subkeys are taken out of the hive's index before they are destroyed, so no index entry
      // outlives its key.
      for (auto& sub : target->subkeys) hive.Unindex(*sub);
      target->subkeys.clear();
      target->values.clear();
      Touch(*target);
      hive.dirty = true;
      return ERROR_SUCCESS;
    }
    // This also refuses SHDeleteKeyW(HKEY_LOCAL_MACHINE, L""), whose empty path resolves to the
    // root.
    if (target->parent == nullptr) return ERROR_ACCESS_DENIED;  // a hive's root stays
    if (mode == DeleteMode::Leaf && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // As a deletion opens the key anew: the key's own access list decides, not the handle's mask.
    if (!KeyAllows(*target, DELETE)) return ERROR_ACCESS_DENIED;
    Key* parent = target->parent;
    // The key is unindexed while it still exists, and target is not used after RemoveSubkey.
    hive.Unindex(*target);
    parent->RemoveSubkey(target->id);
    Touch(*parent);
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

DWORD OpenOrCreate(HKEY h, const wchar_t* subKey, const wchar_t* keyClass, REGSAM sam,
                   const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition, bool create) {
  // Checked before anything else, so no handle can be made and then lost.
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  HandleData hd;
  if (const DWORD e = Resolve(h, hd)) return e;
  std::vector<std::wstring> parts;
  if (const DWORD e = SplitPath(subKey, parts)) return e;
  std::optional<SecurityDescriptorModel> given;
  // A caller's descriptor is parsed only when creating, and before any lock. A malformed one fails
  // the call even if the key already exists.
  if (create && security != nullptr && security->lpSecurityDescriptor != nullptr) {
    given = ParseSecurityDescriptor(security->lpSecurityDescriptor, 0x10000);
    if (!given) return ERROR_INVALID_SECURITY_DESCR;
  }
  std::uint64_t keyId = 0;
  DWORD granted = 0;
  // Runs under both Read and Write. Under Read it is only reached when Walk found the whole path,
  // so it never creates a key or sets dirty there.
  auto open = [&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    bool created = false;
    for (const auto& part : parts) {
      Key* next = k->FindSubkey(part);
      if (next == nullptr) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        // A key made directly under the handle's key is governed by the handle mask; deeper ones
        // by their parent's own list. Creating "a\b" when neither exists checks "a" against the
        // handle and "b" against a's list, inherited or absent.
        const bool handleKey = k->id == hd.keyId;
        if (handleKey ? (hd.access & KEY_CREATE_SUB_KEY) == 0 : !KeyAllows(*k, KEY_CREATE_SUB_KEY))
          return ERROR_ACCESS_DENIED;
        if (Depth(k) + 1 > reg::kMaxDepth) return ERROR_INVALID_PARAMETER;
        next = k->AddSubkey(MakeChild(hive, *k, part));
        // The index entry makes the new key findable by id, which the returned handle relies on.
        hive.index[next->id] = next;
        Touch(*k);
        hive.dirty = true;
        created = true;
      }
      k = next;
    }
    // Once any component is created, every later one is created too, so the class and descriptor
    // apply only to a key new in this call. An existing key keeps its class. A given descriptor
    // replaces the inherited one, and a missing owner is filled with the process user.
    if (created) {
      if (keyClass != nullptr) k->keyClass = keyClass;
      if (given) {
        if (!given->owner) given->owner = ProcessUserSid();
        k->security = std::move(*given);
      }
    }
    // The new handle's rights come from the final key's own list, not from the handle the call
    // started from.
    const auto g = Grant(*k, sam);
    if (!g) return ERROR_ACCESS_DENIED;
    granted = *g;
    keyId = k->id;
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  };
  DWORD rc;
  // The whole walk is redone under Write on the newest file. If another process created the path
  // in the meantime, open reports REG_OPENED_EXISTING_KEY and writes nothing.
  if (create) {
    // Opening an existing key needs no write; only take the lock when something must be made.
    rc = hd.hive->Read([&](Hive& hive) -> DWORD {
      Key* k = hive.Find(hd.keyId);
      if (k == nullptr) return ERROR_KEY_DELETED;
      return Walk(k, parts) != nullptr ? open(hive) : ERROR_FILE_NOT_FOUND;
    });
    if (rc == ERROR_FILE_NOT_FOUND) rc = hd.hive->Write(open);
  } else {
    rc = hd.hive->Read(open);
  }
  if (rc != ERROR_SUCCESS) return rc;
  *result = NewHandle({hd.hive, keyId, granted});
  return ERROR_SUCCESS;
}

DWORD CopyName(const std::wstring& name, wchar_t* buffer, DWORD* cch) {
  if (buffer == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
  // There must be room for the NUL. "Alpha" needs a count of 6; with 5 the call returns
  // ERROR_MORE_DATA and the count is left unchanged.
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

std::string RegistryFolder() { return MachineRoot() + "/registry"; }

// The options argument is ignored, and no class, descriptor or disposition is used.
LSTATUS RegOpenKeyExW(HKEY hKey, const wchar_t* subKey, DWORD, REGSAM samDesired, HKEY* result) {
  return static_cast<LSTATUS>(OpenOrCreate(hKey, subKey, nullptr, samDesired, nullptr, result, nullptr, false));
}

LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* subKey, DWORD, const wchar_t* keyClass, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
  return static_cast<LSTATUS>(OpenOrCreate(hKey, subKey, keyClass, samDesired, security, result, disposition, true));
}

// Closing a predefined root always succeeds. An unknown or already closed handle gives
// ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  return Handles().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, const wchar_t* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
  return static_cast<LSTATUS>(QueryValue(hKey, WideName(valueName), type, data, cbData, false));
}

// The narrow form converts the value name here. QueryValue converts the data only for string
// types.
LSTATUS RegQueryValueExA(HKEY hKey, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
  return static_cast<LSTATUS>(QueryValue(hKey, NarrowName(valueName), type, data, cbData, true));
}

LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  return static_cast<LSTATUS>(SetValue(hKey, WideName(valueName), type, data, cbData, false));
}

LSTATUS RegSetValueExA(HKEY hKey, const char* valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  return static_cast<LSTATUS>(SetValue(hKey, NarrowName(valueName), type, data, cbData, true));
}

LSTATUS RegDeleteValueW(HKEY hKey, const wchar_t* valueName) {
  return static_cast<LSTATUS>(DeleteValue(hKey, WideName(valueName)));
}

LSTATUS RegDeleteValueA(HKEY hKey, const char* valueName) {
  return static_cast<LSTATUS>(DeleteValue(hKey, NarrowName(valueName)));
}

LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* subKey) {
  return static_cast<LSTATUS>(DeleteKey(hKey, subKey, DeleteMode::Leaf, false));
}

// The view bits and the reserved argument are ignored, so this behaves exactly like RegDeleteKeyW.
LSTATUS RegDeleteKeyExW(HKEY hKey, const wchar_t* subKey, REGSAM, DWORD) {
  return static_cast<LSTATUS>(DeleteKey(hKey, subKey, DeleteMode::Leaf, false));
}

LSTATUS RegDeleteTreeW(HKEY hKey, const wchar_t* subKey) {
  // With no subkey, the handle's key is emptied but kept. With a subkey, that key is removed
  // together with everything under it.
  const bool contents = subKey == nullptr || subKey[0] == L'\0';
  return static_cast<LSTATUS>(DeleteKey(hKey, subKey, contents ? DeleteMode::Contents : DeleteMode::Tree, true));
}

// Unlike RegDeleteTreeW, an empty subkey here removes the handle's own key with all below it, as
// the key's own list allows.
DWORD SHDeleteKeyW(HKEY hKey, const wchar_t* subKey) { return DeleteKey(hKey, subKey, DeleteMode::Tree, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, wchar_t* name, DWORD* cchName, DWORD*, wchar_t* keyClass,
                      DWORD* cchClass, FILETIME* lastWriteTime) {
  HandleData hd;
  if (const DWORD e = Resolve(hKey, hd)) return static_cast<LSTATUS>(e);
  if ((hd.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
  return static_cast<LSTATUS>(hd.hive->Read([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    // The index counts into the current subkeys vector, so keys added or removed between calls
    // shift later indices.
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const Key& sub = *k->subkeys[index];
    if (const DWORD e = CopyName(sub.name, name, cchName)) return e;
    // The class is copied only when both its buffer and count are given. A class that does not fit
    // returns ERROR_MORE_DATA after the name has already been copied.
    if (keyClass != nullptr && cchClass != nullptr)
      if (const DWORD e = CopyName(sub.keyClass, keyClass, cchClass)) return e;
    ToFileTime(sub.lastWrite, lastWriteTime);
    return ERROR_SUCCESS;
  }));
}

// The data is returned as stored, with no narrow conversion, under the same buffer rules as
// QueryValue.
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, wchar_t* valueName, DWORD* cchValueName, DWORD*, DWORD* type,
                      BYTE* data, DWORD* cbData) {
  HandleData hd;
  if (const DWORD e = Resolve(hKey, hd)) return static_cast<LSTATUS>(e);
  if ((hd.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (valueName == nullptr || cchValueName == nullptr || (data != nullptr && cbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  return static_cast<LSTATUS>(hd.hive->Read([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    if (const DWORD e = CopyName(v.name, valueName, cchValueName)) return e;
    if (type != nullptr) *type = v.type;
    const auto size = static_cast<DWORD>(v.data.size());
    if (data != nullptr) {
      if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
      }
      if (size != 0) std::memcpy(data, v.data.data(), size);
    }
    if (cbData != nullptr) *cbData = size;
    return ERROR_SUCCESS;
  }));
}

// The name and class lengths are counted in characters without the NUL, and the data length in
// bytes. Each output pointer is optional.
LSTATUS RegQueryInfoKeyW(HKEY hKey, wchar_t* keyClass, DWORD* cchClass, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLen,
                         DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                         DWORD* cbSecurityDescriptor, FILETIME* lastWriteTime) {
  HandleData hd;
  if (const DWORD e = Resolve(hKey, hd)) return static_cast<LSTATUS>(e);
  if ((hd.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(hd.hive->Read([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    if (keyClass != nullptr && cchClass != nullptr)
      if (const DWORD e = CopyName(k->keyClass, keyClass, cchClass)) return e;
    DWORD maxSub = 0, maxCls = 0, maxName = 0, maxData = 0;
    for (const auto& s : k->subkeys) {
      maxSub = std::max(maxSub, static_cast<DWORD>(s->name.size()));
      maxCls = std::max(maxCls, static_cast<DWORD>(s->keyClass.size()));
    }
    for (const Value& v : k->values) {
      maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
      maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
    }
    if (subKeys) *subKeys = static_cast<DWORD>(k->subkeys.size());
    if (maxSubKeyLen) *maxSubKeyLen = maxSub;
    if (maxClassLen) *maxClassLen = maxCls;
    if (values) *values = static_cast<DWORD>(k->values.size());
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    // A key without a descriptor reports the serialized size of an empty model rather than zero.
    if (cbSecurityDescriptor)
      *cbSecurityDescriptor =
          static_cast<DWORD>(SerializeSelfRelative(k->security.value_or(SecurityDescriptorModel{})).size());
    ToFileTime(k->lastWrite, lastWriteTime);
    return ERROR_SUCCESS;
  }));
}

// Each Write has already committed before returning, so there is nothing to flush; only the handle
// is checked.
LSTATUS RegFlushKey(HKEY hKey) {
  HandleData hd;
  return static_cast<LSTATUS>(Resolve(hKey, hd));
}

LSTATUS RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* cb) {
  HandleData hd;
  if (const DWORD e = Resolve(hKey, hd)) return static_cast<LSTATUS>(e);
  if (cb == nullptr) return ERROR_INVALID_PARAMETER;
  // Owner, group and DACL need READ_CONTROL. The SACL needs ACCESS_SYSTEM_SECURITY, which only the
  // predefined handles or a grant asking for it carry.
  if ((info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0 &&
      (hd.access & READ_CONTROL) == 0)
    return ERROR_ACCESS_DENIED;
  if ((info & SACL_SECURITY_INFORMATION) != 0 && (hd.access & ACCESS_SYSTEM_SECURITY) == 0) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(hd.hive->Read([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    // A key without a descriptor answers from an empty model.
    const SecurityDescriptorModel full = k->security.value_or(SecurityDescriptorModel{});
    SecurityDescriptorModel part;
    if (info & OWNER_SECURITY_INFORMATION) part.owner = full.owner;
    if (info & GROUP_SECURITY_INFORMATION) part.group = full.group;
    if (info & DACL_SECURITY_INFORMATION) {
      part.daclPresent = full.daclPresent;
      part.dacl = full.dacl;
      // Of the control flags, only the protected and defaulted DACL bits are returned with the
      // DACL.
      part.control = static_cast<WORD>(full.control & (SE_DACL_PROTECTED | SE_DACL_DEFAULTED));
    }
    if (info & SACL_SECURITY_INFORMATION) {
      part.saclPresent = full.saclPresent;
      part.sacl = full.sacl;
    }
    const std::vector<std::uint8_t> bytes = SerializeSelfRelative(part);
    // A null buffer or a short count stores the needed size and returns ERROR_INSUFFICIENT_BUFFER,
    // which makes the two-call size query work.
    if (descriptor == nullptr || *cb < bytes.size()) {
      *cb = static_cast<DWORD>(bytes.size());
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(descriptor, bytes.data(), bytes.size());
    *cb = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
  }));
}

LSTATUS RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
  HandleData hd;
  if (const DWORD e = Resolve(hKey, hd)) return static_cast<LSTATUS>(e);
  if (descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if ((info & DACL_SECURITY_INFORMATION) != 0 && (hd.access & WRITE_DAC) == 0) return ERROR_ACCESS_DENIED;
  if ((info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0 && (hd.access & WRITE_OWNER) == 0)
    return ERROR_ACCESS_DENIED;
  if ((info & SACL_SECURITY_INFORMATION) != 0 && (hd.access & ACCESS_SYSTEM_SECURITY) == 0) return ERROR_ACCESS_DENIED;
  // The descriptor is parsed before the lock is taken, so a malformed one changes nothing.
  auto given = ParseSecurityDescriptor(descriptor, 0x10000);
  if (!given) return ERROR_INVALID_SECURITY_DESCR;
  return static_cast<LSTATUS>(hd.hive->Write([&](Hive& hive) -> DWORD {
    Key* k = hive.Find(hd.keyId);
    if (k == nullptr) return ERROR_KEY_DELETED;
    SecurityDescriptorModel sd = k->security.value_or(SecurityDescriptorModel{});
    // A key without a descriptor gains one owned by the process user, so setting only the DACL
    // still leaves an owner.
    if (!k->security) sd.owner = ProcessUserSid();
    if (info & OWNER_SECURITY_INFORMATION) sd.owner = given->owner;
    if (info & GROUP_SECURITY_INFORMATION) sd.group = given->group;
    if (info & DACL_SECURITY_INFORMATION) {
      sd.daclPresent = given->daclPresent;
      sd.dacl = given->dacl;
      // Only SE_DACL_PROTECTED is taken from the given descriptor; the key's other control bits
      // stay.
      sd.control = static_cast<WORD>((sd.control & ~SE_DACL_PROTECTED) | (given->control & SE_DACL_PROTECTED));
    }
    if (info & SACL_SECURITY_INFORMATION) {
      sd.saclPresent = given->saclPresent;
      sd.sacl = given->sacl;
    }
    k->security = std::move(sd);
    hive.dirty = true;
    return ERROR_SUCCESS;
  }));
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL, DWORD, HANDLE, BOOL) {
  HandleData hd;
  // The handle is validated first, so a bad handle gives ERROR_INVALID_HANDLE rather than
  // ERROR_CALL_NOT_IMPLEMENTED.
  if (const DWORD e = Resolve(hKey, hd)) return static_cast<LSTATUS>(e);
  return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace plat
