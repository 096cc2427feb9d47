// The library loader (what LoadLibraryExW, GetProcAddress, FreeLibrary and GetModuleHandleExW give on Windows),
// over the dynamic linker.
//
// Names: Windows library names map to files here in one place, MapLibraryFileName ("Korrit.dll" ->
// "libKorrit.so"); a "\" in a path is a separator. Only full paths and bare names are accepted; a bare name is
// looked for in the System folder of the machine layout only, and a name that holds a separator or is ".." is
// refused. The dynamic linker's own search for a library's dependencies (DT_NEEDED) is not governed by this
// rule: it follows the system's usual search.
//
// Loading what was checked: LoadVerifiedImage maps exactly the bytes a caller has read and checked (they are
// copied into a sealed anonymous file and mapped from there), so a file swapped or rewritten after the check
// cannot be loaded in its place. SealedImage and LoadSealedImage do the same without a copy in the caller's
// memory: the file is copied into the sealed file first, the caller checks that file's bytes and it is loaded. Each handle remembers the real path it was loaded from; GetModuleFileNameW
// reports it.
//
// Built-in system modules: "kernel32.dll" and "advapi32.dll" are the platform's own code, not files. They are
// always loaded: their name (any letter case) or their path in the System folder gives their handle, whose
// GetProcAddress answers the platform's functions of that name (platform/Loader.h, platform/SecurityApi.h,
// platform/Registry.h); FreeLibrary leaves them loaded. A file of such a name in the System folder is never
// loaded in their place.
//
// A module handle is the load address of the image. Loading a path that is already loaded returns the same
// handle with its reference count raised, as on Windows (checked and unchecked loads of one path are counted
// apart); FreeLibrary unloads at zero.
// Safe for concurrent use from several threads.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

using FARPROC = void (*)();

namespace plat {

// The file name a Windows library name stands for here: "Name.dll" (any letter case of the extension) becomes
// "libName.so" ("libName.dll" becomes "libName.so"); any other name is kept. The one place where library
// names map.
std::wstring MapLibraryFileName(std::wstring_view windowsName);

// The file a library path or name stands for: "\" becomes "/", the last component is mapped as above, and a
// bare name is placed in the System folder. nullopt (last error ERROR_INVALID_PARAMETER for an empty or
// relative path with a separator or "..", ERROR_BAD_PATHNAME for text that is not valid) when refused.
std::optional<std::string> ResolveLibraryPath(const wchar_t* pathOrName);

// Loads the library (or raises the count of the one already loaded from that path). flags: 0 or the
// LOAD_LIBRARY_SEARCH_* and LOAD_WITH_ALTERED_SEARCH_PATH bits, which change nothing here because every name
// is searched in the System folder only; DONT_RESOLVE_DLL_REFERENCES is not supported (ERROR_INVALID_PARAMETER).
// file must be null. NULL with the last error set on failure (ERROR_MOD_NOT_FOUND, ERROR_BAD_FORMAT, ...).
HMODULE LoadLibraryExW(const wchar_t* path, HANDLE file, DWORD flags);
HMODULE LoadLibraryW(const wchar_t* path);

// Loads an image from bytes the caller has read from realPath and checked. The handle reports realPath as its
// file. When a checked image of that real path is already loaded, its handle is returned with its count raised;
// a module loaded from that path without a check is never returned here.
HMODULE LoadVerifiedImage(const std::string& realPath, const std::string& bytes);

// A sealed anonymous file holding exactly bytes (no one can change it any more), open for reading; the caller
// owns the descriptor and reaches the file by the name "/proc/self/fd/<descriptor>". -1 with the last error
// set on failure.
int SealedImageFile(std::string_view bytes);

// A file's bytes in a sealed anonymous file, mapped read-only for checking. Move-only; the destructor unmaps
// the bytes and closes the file.
class SealedImage {
 public:
  // The bytes of the open regular file (from offset 0 to its end; fd stays open and its position unchanged).
  // nullopt with the last error set on failure.
  static std::optional<SealedImage> FromFile(int fd);
  SealedImage(SealedImage&& other) noexcept;
  SealedImage& operator=(SealedImage&& other) noexcept;
  ~SealedImage();
  std::string_view bytes() const { return {data_, size_}; }

 private:
  friend HMODULE LoadSealedImage(const std::string& realPath, SealedImage image);
  SealedImage() = default;
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// LoadVerifiedImage for an image whose bytes the caller has checked in place.
HMODULE LoadSealedImage(const std::string& realPath, SealedImage image);

// The address of an export defined by the module itself (never one of its dependencies'); NULL with
// ERROR_PROC_NOT_FOUND when there is none, ERROR_MOD_NOT_FOUND for an unknown handle.
FARPROC GetProcAddress(HMODULE module, const char* name);
// Lowers the count; unloads at zero. FALSE with ERROR_MOD_NOT_FOUND for an unknown handle.
BOOL FreeLibrary(HMODULE module);

// The handle of a module loaded through this loader, by its path or name (resolved as LoadLibraryExW does),
// or with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS by an address inside it. Raises the count unless
// UNCHANGED_REFCOUNT is given. FALSE with ERROR_MOD_NOT_FOUND when no such module is loaded.
BOOL GetModuleHandleExW(DWORD flags, const wchar_t* nameOrAddress, HMODULE* out);

// The handle of a loaded module by path or name, without raising its count; NULL with ERROR_MOD_NOT_FOUND when
// it is not loaded. null: the program itself.
HMODULE GetModuleHandleW(const wchar_t* name);

// The process's default search for bare names. Only LOAD_LIBRARY_SEARCH_SYSTEM32 and
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS are accepted (others: FALSE, ERROR_INVALID_PARAMETER). Our loader searches
// the System folder only in either case; the call records the process's choice for DefaultDllDirectories.
BOOL SetDefaultDllDirectories(DWORD flags);
// The flags last set, 0 before any call.
DWORD DefaultDllDirectories();

// How a module came into the process: mapped from checked bytes (LoadVerifiedImage), loaded from its file
// without a check (LoadLibraryExW), or not through this loader (the program, its dependencies, built-ins).
enum class ModuleOrigin { Checked, Unchecked, Other };
ModuleOrigin LoadedModuleOrigin(HMODULE module);

// The real path of a module loaded through this loader; nullopt for other handles.
std::optional<std::wstring> LoadedModulePath(HMODULE module);

}  // namespace plat
