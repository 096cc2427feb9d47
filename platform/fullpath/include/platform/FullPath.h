// Full path names, made lexically as GetFullPathNameW makes them: no file is opened and no symbolic link is
// followed. A "\" is a separator and comes out as "/". Safe to call from several threads (the current
// directory is read on each call).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The absolute form of path: a relative path is joined to the current directory, repeated separators and "."
// are dropped, ".." removes the part before it (never above "/"), a trailing separator is kept.
// nullopt for an empty path or when the current directory cannot be read.
std::optional<std::wstring> GetFullPathNameW(std::wstring_view path);

// The same with a given current directory (an absolute path), for callers that already know it.
std::wstring FullPathFrom(std::wstring_view currentDirectory, std::wstring_view path);

}  // namespace plat
