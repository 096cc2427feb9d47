// The installation folders the installer records in HKLM ("Install Dir" of a product's key), and the engine
// folder among them: one read that the loading hook, the module library, the delegate and the container share.
// Safe to call from any thread.
#pragma once
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace Orvex {

class RegistryAPI;

// The key whose "Install Dir" names the engine folder.
inline constexpr const wchar_t* kEngineKey = L"SOFTWARE\\Tavrix\\CEF";

// The folder a key's "Install Dir" names, as written (no "\" appended): 0, or the read's status with `folder`
// unchanged. Writes no line.
std::uint32_t readInstallFolder(RegistryAPI& registry, const wchar_t* key, std::wstring& folder);

// The engine folder, as readInstallFolder reads it.
std::uint32_t readEngineFolder(RegistryAPI& registry, std::wstring& folder);

// The engine folder; on failure writes the caller's line at its level, then sends
// "Olvet.Chromium.Failed.DLL.Lookup" with the status's name as "Hit.Result", and returns the read's status.
std::uint32_t readEngineFolder(RegistryAPI& registry, std::wstring& folder, DWORD level, const wchar_t* file,
                               const wchar_t* function, const wchar_t* line);
// The same through a registry object of its own.
std::uint32_t readEngineFolder(std::wstring& folder, DWORD level, const wchar_t* file, const wchar_t* function,
                               const wchar_t* line);

}  // namespace Orvex
