// Profile (ini) file writes as Windows offers them. Files are UTF-8 text; sections and keys match without
// regard to A-Z case; a missing file or section is created, a key is replaced in place or added at the end of
// its section. Each write reads the file, changes it and replaces it atomically (temporary file, fsync,
// rename), so a reader sees the file before or after a write. Writes in one process are serialised; a failed
// write returns FALSE with the thread's last error set and leaves the file as it was. A file with the read-only
// attribute (no write permission for its owner) or that the caller may not write is not written
// (ERROR_ACCESS_DENIED); a replaced file keeps its permission bits.
#pragma once
#include "platform/WinTypes.h"

namespace plat {

// value null deletes the key; key null deletes the whole section.
BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName);
// Stores size bytes as upper-case hexadecimal pairs followed by two digits of their sum modulo 256.
// data null deletes the key.
BOOL WritePrivateProfileStructW(const wchar_t* section, const wchar_t* key, const void* data, UINT size,
                                const wchar_t* fileName);

}  // namespace plat
