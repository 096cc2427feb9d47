// Orvex::ShlObjAPI: the module SDK's known-folder service (SHGetKnownFolderPath), one operation, so that tests
// can put another object in its place. Safe to call from any thread.
#pragma once
#include <string>

#include "platform/KnownFolders.h"
#include "platform/WinTypes.h"

namespace Orvex {

class ShlObjAPI {
 public:
  virtual ~ShlObjAPI() = default;
  // S_OK and the folder's absolute path (no trailing separator), or a failure HRESULT and an empty path.
  virtual HRESULT getKnownFolderPath(plat::KnownFolderId id, DWORD flags, HANDLE token, std::wstring& path) {
    return plat::GetKnownFolderPath(id, flags, token, path);
  }
};

}  // namespace Orvex
