// Registry key implementation and its facade.
#include "logging/RegKey.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <vector>

#include "logging/SecurityFunctions.h"
#include "platform/LastError.h"
#include "platform/SecurityApi.h"

namespace Fendral {
namespace internal {

namespace {
constexpr DWORD kWide = sizeof(wchar_t);
constexpr REGSAM kReadWrite = 0x2001F;  // KEY_READ | KEY_WRITE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS
}  // namespace

// Closing here releases the handle and first deletes the key when delete-on-close is set.
CRegKeyImpl::~CRegKeyImpl() { CRegKeyImpl::Close(); }

LONG CRegKeyImpl::QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes) {
  // A null data pointer with non-null bytes asks only for the type and size.
  return plat::RegQueryValueExW(m_hKey, valueName, nullptr, type, static_cast<BYTE*>(data), bytes);
}

LONG CRegKeyImpl::SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes) {
  // An empty or null value is refused before the registry is touched, so every setter built on
  // this needs at least one byte.
  if (data == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
  return plat::RegSetValueExW(m_hKey, valueName, 0, type, static_cast<const BYTE*>(data), bytes);
}

LONG CRegKeyImpl::SetGUIDValue(const wchar_t* valueName, const GUID& guid) {
  wchar_t text[64];
  // A zero result means the text did not fit. The braced text is stored as REG_SZ.
  if (plat::StringFromGUID2(guid, text, 64) == 0) return ERROR_INVALID_PARAMETER;
  return SetStringValue(valueName, text, REG_SZ);
}

LONG CRegKeyImpl::SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes) {
  return SetValue(valueName, REG_BINARY, data, bytes);
}

LONG CRegKeyImpl::SetDWORDValue(const wchar_t* valueName, DWORD value) {
  return SetValue(valueName, REG_DWORD, &value, sizeof value);
}

LONG CRegKeyImpl::SetQWORDValue(const wchar_t* valueName, ULONGLONG value) {
  return SetValue(valueName, REG_QWORD, &value, sizeof value);
}

LONG CRegKeyImpl::SetStringValue(const wchar_t* valueName, const wchar_t* text, DWORD type) {
  if (text == nullptr) return ERROR_INVALID_DATA;
  // The size counts the terminator: L"ab" gives 3 * kWide bytes.
  return SetValue(valueName, type, text, static_cast<DWORD>((std::wcslen(text) + 1) * kWide));
}

LONG CRegKeyImpl::SetMultiStringValue(const wchar_t* valueName, const wchar_t* text) {
  if (text == nullptr) return ERROR_INVALID_DATA;
  std::size_t chars = 0;
  // Walks the strings until the empty one. L"a\0bc\0\0" counts 2 + 3 characters, plus 1 for the
  // end of the list, giving 6. An empty list gives 1.
  for (const wchar_t* p = text; *p != L'\0'; p += std::wcslen(p) + 1) chars += std::wcslen(p) + 1;
  ++chars;  // the empty string that ends the list
  return SetValue(valueName, REG_MULTI_SZ, text, static_cast<DWORD>(chars * kWide));
}

LONG CRegKeyImpl::QueryGUIDValue(const wchar_t* valueName, GUID& guid) {
  // Set first, so every failing path leaves GUID_NULL.
  guid = GUID_NULL;
  wchar_t text[64];
  DWORD chars = 64;
  const LONG rc = QueryStringValue(valueName, text, &chars);
  if (rc != ERROR_SUCCESS) return rc;
  // Only the braced GUID form reaches the parse; any other text is refused here.
  if (chars == 0 || text[0] != L'{') return ERROR_INVALID_DATA;
  GUID parsed{};
  if (plat::CLSIDFromString(text, &parsed) != S_OK) return ERROR_INVALID_DATA;
  guid = parsed;
  return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes) {
  // The data is copied into the caller's buffer even when the type then turns out not to be
  // REG_BINARY.
  if (m_hKey == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = 0;
  const LONG rc = QueryValue(valueName, &type, data, bytes);
  if (rc != ERROR_SUCCESS) return rc;
  return type == REG_BINARY ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_DATA);
}

namespace {
// Reads a fixed-size number: the value must hold exactly sizeof(T) bytes, else 13 (a shorter value would leave
// bytes of the caller's variable stale, a longer one would not fit).
template <class T>
LONG QueryFixed(CRegKeyImpl& key, HKEY handle, const wchar_t* valueName, DWORD wantedType, T& value) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  T temp{};
  DWORD type = 0;
  DWORD bytes = sizeof(T);
  // Reads into a temporary, so a size mismatch or registry error leaves the caller's variable
  // untouched.
  const LONG rc = key.QueryValue(valueName, &type, &temp, &bytes);
  // ERROR_MORE_DATA means the value is longer than T.
  if (rc == static_cast<LONG>(ERROR_MORE_DATA)) return ERROR_INVALID_DATA;
  if (rc != ERROR_SUCCESS) return rc;
  if (bytes != sizeof(T)) return ERROR_INVALID_DATA;
  // Assigned before the type check, so a value of the right size but another type still reaches
  // value while the call returns ERROR_INVALID_DATA.
  value = temp;
  return type == wantedType ? ERROR_SUCCESS : static_cast<LONG>(ERROR_INVALID_DATA);
}
}  // namespace

LONG CRegKeyImpl::QueryDWORDValue(const wchar_t* valueName, DWORD& value) {
  return QueryFixed(*this, m_hKey, valueName, REG_DWORD, value);
}

LONG CRegKeyImpl::QueryQWORDValue(const wchar_t* valueName, ULONGLONG& value) {
  return QueryFixed(*this, m_hKey, valueName, REG_QWORD, value);
}

LONG CRegKeyImpl::QueryStringValue(const wchar_t* valueName, std::wstring& value) {
  DWORD chars = 0;
  // The size-only call gives the length in characters, rounded up from bytes.
  LONG rc = QueryStringValue(valueName, nullptr, &chars);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(chars) + 1, L'\0');  // room for the terminator, also of an empty value
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  DWORD capacity = static_cast<DWORD>(buffer.size());
  rc = QueryStringValue(valueName, buffer.data(), &capacity);
  if (rc != ERROR_SUCCESS) return rc;
  // Stops at the first NUL, so text after an embedded terminator is dropped.
  value.assign(buffer.data());
  return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars) {
  if (m_hKey == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
  // The capacity is in characters and is turned into bytes for the registry. The count is zeroed
  // so any failure reports 0.
  const DWORD capacity = *chars;
  DWORD bytes = capacity * kWide;
  *chars = 0;
  DWORD type = 0;
  const LONG rc = QueryValue(valueName, &type, buffer, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  if (buffer != nullptr) {
    // An empty stored value becomes an empty string when there is room for one character. With no
    // room at all it gives ERROR_MORE_DATA.
    if (bytes == 0) {
      if (capacity == 0) return ERROR_MORE_DATA;
      buffer[0] = L'\0';
    } else if (bytes % kWide != 0 || buffer[bytes / kWide - 1] != L'\0') {
      return ERROR_INVALID_DATA;
    }
    *chars = bytes / kWide;
  } else {
    *chars = (bytes + kWide - 1) / kWide;
  }
  return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryMultiStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars) {
  if (chars == nullptr) return ERROR_INVALID_PARAMETER;
  // A buffer must hold at least the two NULs of an empty list.
  if (buffer != nullptr && *chars < 2) return ERROR_INSUFFICIENT_BUFFER;
  DWORD bytes = *chars * kWide;
  *chars = 0;
  DWORD type = 0;
  const LONG rc = QueryValue(valueName, &type, buffer, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  if (buffer != nullptr) {
    const DWORD n = bytes / kWide;
    // The value must end in two NULs. A one-character value holding just NUL is accepted as an
    // empty list.
    if (bytes % kWide != 0 || n < 1 || buffer[n - 1] != L'\0' || (n >= 2 && buffer[n - 2] != L'\0'))
      return ERROR_INVALID_DATA;
    *chars = n;
  } else {
    *chars = (bytes + kWide - 1) / kWide;
  }
  return ERROR_SUCCESS;
}

LONG CRegKeyImpl::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes) {
  if (m_hKey == nullptr || bytes == nullptr) return ERROR_INVALID_PARAMETER;
  return plat::RegGetKeySecurity(m_hKey, info, descriptor, bytes);
}

LONG CRegKeyImpl::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
  if (m_hKey == nullptr || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  return plat::RegSetKeySecurity(m_hKey, info, descriptor);
}

LONG CRegKeyImpl::Create(HKEY parent, const wchar_t* subKey, const wchar_t* keyClass, DWORD options, REGSAM access,
                         SECURITY_ATTRIBUTES* security, DWORD* disposition) {
  DWORD outcome = 0;
  HKEY created = nullptr;
  const LONG rc =
      plat::RegCreateKeyExW(parent, subKey, 0, keyClass, options, access, security, &created, &outcome);
  // The disposition is written even when creation fails.
  if (disposition != nullptr) *disposition = outcome;
  if (rc != ERROR_SUCCESS) return rc;
  // The old handle is closed only after the new key exists, so a failed create leaves the current
  // key open. The result is that of the close.
  const LONG closed = Close();
  m_hKey = created;
  // Only the WOW64 view bits are kept, so later subkey deletes target the same registry view.
  m_samWOW64 = access & KEY_WOW64_RES;
  m_deleteOnClose = false;
  return closed;
}

LONG CRegKeyImpl::Open(HKEY parent, const wchar_t* subKey, REGSAM access) {
  HKEY opened = nullptr;
  // Same order as Create: the existing handle survives a failed open.
  const LONG rc = plat::RegOpenKeyExW(parent, subKey, 0, access, &opened);
  if (rc != ERROR_SUCCESS) return rc;
  const LONG closed = Close();
  m_hKey = opened;
  m_samWOW64 = access & KEY_WOW64_RES;
  m_deleteOnClose = false;
  return closed;
}

LONG CRegKeyImpl::Close() {
  // Without a handle, only the view bits are reset.
  if (m_hKey == nullptr) {
    m_samWOW64 = 0;
    return ERROR_SUCCESS;
  }
  LONG deleted = ERROR_SUCCESS;
  if (m_deleteOnClose) {
    // The deletion runs before the handle is closed, because it works through that handle.
    deleted = static_cast<LONG>(plat::SHDeleteKeyW(m_hKey, L""));
    m_deleteOnClose = false;
  }
  const LONG rc = plat::RegCloseKey(m_hKey);
  m_hKey = nullptr;
  m_samWOW64 = 0;
  return deleted != ERROR_SUCCESS ? deleted : rc;  // a deletion that did not happen is not reported as done
}

LONG CRegKeyImpl::Flush() {
  if (m_hKey == nullptr) return ERROR_INVALID_PARAMETER;
  return plat::RegFlushKey(m_hKey);
}

// Hands ownership to the caller and clears delete-on-close, so the detached key is never deleted
// from here.
HKEY CRegKeyImpl::Detach() {
  HKEY key = m_hKey;
  m_hKey = nullptr;
  m_samWOW64 = 0;
  m_deleteOnClose = false;
  return key;
}

// The current handle is overwritten without being closed, so any held handle must be closed or
// detached first.
void CRegKeyImpl::Attach(HKEY key) {
  m_hKey = key;
  m_samWOW64 = 0;
  m_deleteOnClose = false;
}

LONG CRegKeyImpl::EnumKey(DWORD index, wchar_t* name, DWORD* chars, FILETIME* lastWriteTime) {
  if (m_hKey == nullptr) return ERROR_INVALID_PARAMETER;
  // A local time is used when the caller passes none.
  FILETIME local{};
  return plat::RegEnumKeyExW(m_hKey, index, name, chars, nullptr, nullptr, nullptr,
                             lastWriteTime != nullptr ? lastWriteTime : &local);
}

LONG CRegKeyImpl::NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous) {
  if (m_hKey == nullptr) return ERROR_INVALID_PARAMETER;
  return plat::RegNotifyChangeKeyValue(m_hKey, watchSubtree, notifyFilter, event, asynchronous);
}

LONG CRegKeyImpl::DeleteSubKey(const wchar_t* subKey) {
  if (m_hKey == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  // Passes the view the key was opened with.
  return plat::RegDeleteKeyExW(m_hKey, subKey, m_samWOW64, 0);
}

LONG CRegKeyImpl::RecurseDeleteKey(const wchar_t* subKey) {
  if (m_hKey == nullptr) return ERROR_INVALID_PARAMETER;
  CRegKeyImpl sub;
  // Opened with read and write rights in the same view, because its children are enumerated and
  // deleted through it.
  LONG rc = sub.Open(m_hKey, subKey, m_samWOW64 | kReadWrite);
  if (rc != ERROR_SUCCESS) return rc;
  wchar_t name[256];
  DWORD chars = 256;
  // Always asks for index 0, because each deleted child moves the rest down. chars is reset each
  // round because the call overwrites it.
  while (plat::RegEnumKeyExW(sub.m_hKey, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    rc = sub.RecurseDeleteKey(name);
    if (rc != ERROR_SUCCESS) return rc;
    chars = 256;
  }
  // The subkey's own handle is released before the parent deletes it.
  sub.Close();
  return DeleteSubKey(subKey);
}

LONG CRegKeyImpl::DeleteValue(const wchar_t* valueName) {
  if (m_hKey == nullptr || valueName == nullptr) return ERROR_INVALID_PARAMETER;
  return plat::RegDeleteValueW(m_hKey, valueName);
}

namespace {

// What one GrantAccess call holds, freed on every path.
struct GrantResources {
  // The SID comes from AllocateAndInitializeSid and is freed with FreeSid; the other buffers are
  // LocalAlloc or system allocations freed with LocalFree.
  PSID world = nullptr;
  ACL* newAcl = nullptr;
  void* current = nullptr;
  void* replacement = nullptr;
  GrantResources() = default;
  GrantResources(const GrantResources&) = delete;
  GrantResources& operator=(const GrantResources&) = delete;
  ~GrantResources() {
    if (world != nullptr) plat::FreeSid(world);
    plat::LocalFree(newAcl);
    plat::LocalFree(current);
    plat::LocalFree(replacement);
  }
};

}  // namespace

LONG CRegKeyImpl::GrantAccess(bool recursive) {
  if (m_hKey == nullptr) return ERROR_INVALID_PARAMETER;
  SecurityFunctions security;
  // Non-NT systems have no key security, so nothing is changed and success is reported.
  if (!security.IsNT()) return ERROR_SUCCESS;
  if (!security.Load()) return ERROR_FILE_NOT_FOUND;

  DWORD size = 0;
  // The first call only asks for the size. Any result other than ERROR_INSUFFICIENT_BUFFER,
  // including success, is returned as it is.
  LONG rc = security.RegGetKeySecurity(m_hKey, DACL_SECURITY_INFORMATION, nullptr, &size);
  if (rc != static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER)) return rc;
  if (size == 0) return ERROR_BAD_LENGTH;

  GrantResources r;
  // The buffer is initialised as an absolute descriptor before the key's (possibly shorter) one is read into it.
  DWORD capacity = std::max<DWORD>(size, sizeof(SECURITY_DESCRIPTOR));
  r.current = plat::LocalAlloc(LPTR, capacity);
  if (r.current == nullptr) return ERROR_OUTOFMEMORY;
  if (!security.InitializeSecurityDescriptor(r.current, SECURITY_DESCRIPTOR_REVISION))
    return static_cast<LONG>(plat::GetLastError());
  rc = security.RegGetKeySecurity(m_hKey, DACL_SECURITY_INFORMATION, r.current, &capacity);
  if (rc != ERROR_SUCCESS) return rc;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* dacl = nullptr;
  if (!security.GetSecurityDescriptorDacl(r.current, &present, &dacl, &defaulted))
    return static_cast<LONG>(plat::GetLastError());

  // A key without a DACL already allows everyone everything: a list holding the read entry alone would take
  // rights away, so such a key is left as it is.
  if (present && dacl != nullptr) {
    const SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    // The well-known Everyone SID: world authority with its single sub-authority.
    if (!security.AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &r.world))
      return static_cast<LONG>(plat::GetLastError());
    // Everyone may read the key and, through inheritance, its subkeys; never write.
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = KEY_READ;
    // SET_ACCESS replaces any entries Everyone already has with this read-only one.
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.pMultipleTrustee = nullptr;
    access.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<wchar_t*>(r.world);
    // Builds a new list from the key's list plus the entry. The key's list stays inside r.current
    // until the resources are freed.
    rc = static_cast<LONG>(security.SetEntriesInAclW(1, &access, dacl, &r.newAcl));
    if (rc != ERROR_SUCCESS) return rc;

    r.replacement = plat::LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR));
    if (r.replacement == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // A fresh absolute descriptor carries only the new list, marked present and not defaulted.
    if (!security.InitializeSecurityDescriptor(r.replacement, SECURITY_DESCRIPTOR_REVISION) ||
        !security.SetSecurityDescriptorDacl(r.replacement, TRUE, r.newAcl, FALSE))
      return static_cast<LONG>(plat::GetLastError());
    rc = plat::RegSetKeySecurity(m_hKey, DACL_SECURITY_INFORMATION, r.replacement);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (!recursive) return ERROR_SUCCESS;

  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD chars = 256;
    // Indexes rise without deleting anything. A name longer than 255 characters ends the walk with
    // that call's error.
    rc = plat::RegEnumKeyExW(m_hKey, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    CRegKeyImpl sub;
    if (sub.Open(m_hKey, name, KEY_ALL_ACCESS | m_samWOW64) != ERROR_SUCCESS) continue;  // not ours to change
    rc = sub.GrantAccess(true);
    if (rc != ERROR_SUCCESS) return rc;
  }
}

// Only takes effect at the next Close or destruction; Create, Open, Detach and Attach all clear
// it.
void CRegKeyImpl::SetDeleteOnClose(bool deleteOnClose) { m_deleteOnClose = deleteOnClose; }

bool CRegKeyImpl::GetDeleteOnClose() { return m_deleteOnClose; }

}  // namespace internal

// The facade always owns an impl, so no forwarding call needs a null check.
CRegKey::CRegKey() : m_impl(std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl)
    : m_impl(impl ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>()) {}

// Closes the shared impl, so any other CRegKey holding the same impl sees a closed key too.
CRegKey::~CRegKey() { m_impl->Close(); }

// Every facade method forwards its arguments and result unchanged, so overridden impls such as the
// scrambled one take effect here.
LONG CRegKey::QueryValue(const wchar_t* n, DWORD* t, void* d, DWORD* b) { return m_impl->QueryValue(n, t, d, b); }
LONG CRegKey::SetValue(const wchar_t* n, DWORD t, const void* d, DWORD b) { return m_impl->SetValue(n, t, d, b); }
LONG CRegKey::SetGUIDValue(const wchar_t* n, const GUID& g) { return m_impl->SetGUIDValue(n, g); }
LONG CRegKey::SetBinaryValue(const wchar_t* n, const void* d, DWORD b) { return m_impl->SetBinaryValue(n, d, b); }
LONG CRegKey::SetDWORDValue(const wchar_t* n, DWORD v) { return m_impl->SetDWORDValue(n, v); }
LONG CRegKey::SetQWORDValue(const wchar_t* n, ULONGLONG v) { return m_impl->SetQWORDValue(n, v); }
LONG CRegKey::SetStringValue(const wchar_t* n, const wchar_t* s, DWORD t) { return m_impl->SetStringValue(n, s, t); }
LONG CRegKey::SetMultiStringValue(const wchar_t* n, const wchar_t* s) { return m_impl->SetMultiStringValue(n, s); }
LONG CRegKey::QueryGUIDValue(const wchar_t* n, GUID& g) { return m_impl->QueryGUIDValue(n, g); }
LONG CRegKey::QueryBinaryValue(const wchar_t* n, void* d, DWORD* b) { return m_impl->QueryBinaryValue(n, d, b); }
LONG CRegKey::QueryDWORDValue(const wchar_t* n, DWORD& v) { return m_impl->QueryDWORDValue(n, v); }
LONG CRegKey::QueryQWORDValue(const wchar_t* n, ULONGLONG& v) { return m_impl->QueryQWORDValue(n, v); }
LONG CRegKey::QueryStringValue(const wchar_t* n, std::wstring& v) { return m_impl->QueryStringValue(n, v); }
LONG CRegKey::QueryStringValue(const wchar_t* n, wchar_t* b, DWORD* c) { return m_impl->QueryStringValue(n, b, c); }
LONG CRegKey::QueryMultiStringValue(const wchar_t* n, wchar_t* b, DWORD* c) {
  return m_impl->QueryMultiStringValue(n, b, c);
}
LONG CRegKey::GetKeySecurity(SECURITY_INFORMATION i, PSECURITY_DESCRIPTOR d, DWORD* b) {
  return m_impl->GetKeySecurity(i, d, b);
}
LONG CRegKey::SetKeySecurity(SECURITY_INFORMATION i, PSECURITY_DESCRIPTOR d) { return m_impl->SetKeySecurity(i, d); }
LONG CRegKey::Create(HKEY p, const wchar_t* s, const wchar_t* c, DWORD o, REGSAM a, SECURITY_ATTRIBUTES* sa,
                     DWORD* d) {
  return m_impl->Create(p, s, c, o, a, sa, d);
}
LONG CRegKey::Open(HKEY p, const wchar_t* s, REGSAM a) { return m_impl->Open(p, s, a); }
LONG CRegKey::Flush() { return m_impl->Flush(); }
LONG CRegKey::EnumKey(DWORD i, wchar_t* n, DWORD* c, FILETIME* t) { return m_impl->EnumKey(i, n, c, t); }
LONG CRegKey::NotifyChangeKeyValue(BOOL w, DWORD f, HANDLE e, BOOL a) { return m_impl->NotifyChangeKeyValue(w, f, e, a); }
LONG CRegKey::DeleteSubKey(const wchar_t* s) { return m_impl->DeleteSubKey(s); }
LONG CRegKey::RecurseDeleteKey(const wchar_t* s) { return m_impl->RecurseDeleteKey(s); }
LONG CRegKey::DeleteValue(const wchar_t* n) { return m_impl->DeleteValue(n); }
LONG CRegKey::GrantAccess(bool r) { return m_impl->GrantAccess(r); }
LONG CRegKey::Close() { return m_impl->Close(); }
HKEY CRegKey::Detach() { return m_impl->Detach(); }
void CRegKey::Attach(HKEY key) { m_impl->Attach(key); }
// Returns the impl's current handle, which is null after Close or Detach.
HKEY CRegKey::GetHKEY() const { return m_impl->key(); }

}  // namespace Fendral
