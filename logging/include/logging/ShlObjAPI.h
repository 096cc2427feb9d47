// Fendral::ShlObjAPI: the known-folder service of the base library (SHGetKnownFolderPath), one operation,
// so that tests can put another object in its place.
#pragma once
#include <string>

#include "platform/KnownFolders.h"
#include "platform/WinTypes.h"

namespace Fendral {

class ShlObjAPI {
 public:
  virtual ~ShlObjAPI() = default;
  // S_OK and the folder's absolute path (no trailing separator), or a failure HRESULT and an empty path.
  virtual HRESULT GetKnownFolderPath(plat::KnownFolderId id, DWORD flags, HANDLE token, std::wstring& path) {
    return plat::GetKnownFolderPath(id, flags, token, path);
  }
};

}  // namespace Fendral
