// Cabinet files (what Cabinet.dll's FDI calls give on Windows), read through libmspack.
// Safe for concurrent use from several threads (each call has its own decompressor).
#pragma once
#include <string>
#include <string_view>

namespace plat::cabinet {

// Extracts the first entry of the cabinet whose name equals entryName (A-Z folded) to destinationPath, which
// is created or replaced. False when the cabinet cannot be read, holds no such entry, or extraction fails; no
// file is left at destinationPath then.
bool ExtractEntry(const std::string& cabinetPath, std::string_view entryName, const std::string& destinationPath);

}  // namespace plat::cabinet
