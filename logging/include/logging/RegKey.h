// The base library's registry key: Fendral::CRegKey, a facade whose operations forward to an exchangeable
// implementation, Fendral::internal::CRegKeyImpl, which owns the key handle and makes every registry call.
// All typed reads and writes are built on the two raw operations QueryValue and SetValue, so a derived
// implementation that overrides just those two (the obfuscated key) changes how every typed value is stored.
// Results are Win32 error codes (0 success). Text sizes count wchar_t units: a string of n characters with its
// NUL takes (n + 1) * sizeof(wchar_t) bytes. A key object serves one thread at a time; nothing here logs.
#pragma once
#include <memory>
#include <string>

#include "platform/Guid.h"
#include "platform/Registry.h"
#include "platform/WinTypes.h"

namespace Fendral {
namespace internal {

class CRegKeyImpl {
 public:
  CRegKeyImpl() = default;
  CRegKeyImpl(const CRegKeyImpl&) = delete;
  CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;

  // Closes the key.
  virtual ~CRegKeyImpl();
  // The raw read: the registry's answer for the held handle, unchecked (on a closed key ERROR_INVALID_HANDLE).
  virtual LONG QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes);
  // The raw write: 87 when data is null or bytes is 0.
  virtual LONG SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes);
  virtual LONG SetGUIDValue(const wchar_t* valueName, const GUID& guid);
  virtual LONG SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes);
  virtual LONG SetDWORDValue(const wchar_t* valueName, DWORD value);
  virtual LONG SetQWORDValue(const wchar_t* valueName, ULONGLONG value);
  // 13 when text is null.
  virtual LONG SetStringValue(const wchar_t* valueName, const wchar_t* text, DWORD type = REG_SZ);
  // text: strings each ended by NUL, the list ended by an empty string. 13 when null.
  virtual LONG SetMultiStringValue(const wchar_t* valueName, const wchar_t* text);
  // guid is zeroed first; 13 unless the value is a braced GUID text.
  virtual LONG QueryGUIDValue(const wchar_t* valueName, GUID& guid);
  virtual LONG QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes);
  // 13 unless the value is a REG_DWORD of exactly 4 bytes (REG_QWORD of 8). A value of the right size but the
  // wrong type still fills value before 13 is returned; one of the wrong size leaves value untouched.
  virtual LONG QueryDWORDValue(const wchar_t* valueName, DWORD& value);
  virtual LONG QueryQWORDValue(const wchar_t* valueName, ULONGLONG& value);
  // The text up to its first NUL; 14 when no buffer can be had.
  virtual LONG QueryStringValue(const wchar_t* valueName, std::wstring& value);
  // chars: the buffer's capacity in, the value's length in characters with its NUL out (0 on failure).
  // The text is never terminated on the caller's behalf: a stored value without its NUL gives 13.
  virtual LONG QueryStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars);
  // As above for REG_MULTI_SZ; with a buffer of fewer than 2 characters 122.
  virtual LONG QueryMultiStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars);
  virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
  virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
  // Opens or creates parent\subKey; the held key is replaced only when the new one was obtained, and the
  // result is then that of closing the old one.
  virtual LONG Create(HKEY parent, const wchar_t* subKey, const wchar_t* keyClass = nullptr,
                      DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                      SECURITY_ATTRIBUTES* security = nullptr, DWORD* disposition = nullptr);
  virtual LONG Open(HKEY parent, const wchar_t* subKey, REGSAM access = KEY_READ | KEY_WRITE);
  // Deletes the key first when delete-on-close is set; when that deletion fails its error is returned (the key
  // is closed all the same).
  virtual LONG Close();
  virtual LONG Flush();
  // Gives up the handle without closing it.
  virtual HKEY Detach();
  // Takes a handle; one already held is not closed, so the object should hold none.
  virtual void Attach(HKEY key);
  virtual LONG EnumKey(DWORD index, wchar_t* name, DWORD* chars, FILETIME* lastWriteTime = nullptr);
  virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous = TRUE);
  // Deletes a subkey that has no subkeys of its own.
  virtual LONG DeleteSubKey(const wchar_t* subKey);
  // Deletes a subkey and everything below it, depth first; the first error stops it.
  virtual LONG RecurseDeleteKey(const wchar_t* subKey);
  virtual LONG DeleteValue(const wchar_t* valueName);
  // Lets everyone read the key (read rights only, inherited by new subkeys; an earlier entry for everyone is
  // replaced, other entries stay) and, when recursive, every subkey this process may fully open. A key without
  // a DACL, which allows everyone everything already, is left as it is. 2 when the security functions cannot
  // be loaded; otherwise the first registry error (the key and the subkeys handled before it keep their change).
  virtual LONG GrantAccess(bool recursive);
  virtual void SetDeleteOnClose(bool deleteOnClose);
  virtual bool GetDeleteOnClose();

  HKEY key() const { return m_hKey; }
  REGSAM viewBits() const { return m_samWOW64; }

 protected:
  HKEY m_hKey = nullptr;
  REGSAM m_samWOW64 = 0;
  bool m_deleteOnClose = false;
};

}  // namespace internal

class CRegKey {
 public:
  CRegKey();
  // Shares impl with other facades; a new implementation when impl is empty.
  explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl);
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  // Closes the key through the implementation, also when other facades share it.
  virtual ~CRegKey();

  virtual LONG QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes);
  virtual LONG SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes);
  virtual LONG SetGUIDValue(const wchar_t* valueName, const GUID& guid);
  virtual LONG SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes);
  virtual LONG SetDWORDValue(const wchar_t* valueName, DWORD value);
  virtual LONG SetQWORDValue(const wchar_t* valueName, ULONGLONG value);
  virtual LONG SetStringValue(const wchar_t* valueName, const wchar_t* text, DWORD type = REG_SZ);
  virtual LONG SetMultiStringValue(const wchar_t* valueName, const wchar_t* text);
  virtual LONG QueryGUIDValue(const wchar_t* valueName, GUID& guid);
  virtual LONG QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes);
  virtual LONG QueryDWORDValue(const wchar_t* valueName, DWORD& value);
  virtual LONG QueryQWORDValue(const wchar_t* valueName, ULONGLONG& value);
  virtual LONG QueryStringValue(const wchar_t* valueName, std::wstring& value);
  virtual LONG QueryStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars);
  virtual LONG QueryMultiStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars);
  virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
  virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
  virtual LONG Create(HKEY parent, const wchar_t* subKey, const wchar_t* keyClass = nullptr,
                      DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                      SECURITY_ATTRIBUTES* security = nullptr, DWORD* disposition = nullptr);
  virtual LONG Open(HKEY parent, const wchar_t* subKey, REGSAM access = KEY_READ | KEY_WRITE);
  virtual LONG Flush();
  virtual LONG EnumKey(DWORD index, wchar_t* name, DWORD* chars, FILETIME* lastWriteTime = nullptr);
  virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous = TRUE);
  virtual LONG DeleteSubKey(const wchar_t* subKey);
  virtual LONG RecurseDeleteKey(const wchar_t* subKey);
  virtual LONG DeleteValue(const wchar_t* valueName);
  virtual LONG GrantAccess(bool recursive);

  LONG Close();
  HKEY Detach();
  void Attach(HKEY key);
  // The held handle, for opening subkeys relative to it (null when closed).
  HKEY GetHKEY() const;
  operator HKEY() const { return GetHKEY(); }

  const std::shared_ptr<internal::CRegKeyImpl>& impl() const { return m_impl; }

 protected:
  std::shared_ptr<internal::CRegKeyImpl> m_impl;
};

}  // namespace Fendral
