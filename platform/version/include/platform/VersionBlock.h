// Version resources (the Windows VERSIONINFO block) on ELF files. The build writes a version block into a note
// section of each of our binaries (cmake/VersionBlock.cmake); these calls read it back from any file. A file
// without that note has no version block.
//
// Block layout (all numbers little-endian, every node aligned to 4 bytes from the start of the block):
//   node  = u32 length (header, key, value and children), u16 value length in bytes, u16 type (0 binary,
//           1 text), u16 key length in UTF-16 units, key (UTF-16LE), pad to 4, value, pad to 4, children.
// The root is "VS_VERSION_INFO"; strings lie under "StringFileInfo\<llllcccc>\<name>" as NUL-terminated
// UTF-16LE text, the translations under "VarFileInfo\Translation" as pairs of u16 (language, code page).
// The note: owner "Lumeris", type kVersionNoteType, descriptor = the block, in a section named
// kVersionNoteSection.
// Reading a block never trusts its lengths: every node is checked against its parent before use.
// Threads: the readers keep no state between calls and are safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace plat {

inline constexpr const char* kVersionNoteSection = ".note.lumeris.version";
inline constexpr const char* kVersionNoteOwner = "Lumeris";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::size_t kMaxVersionBlockSize = 1u << 20;

// One node of a block, for writing.
struct VersionNode {
  std::wstring key;
  std::uint16_t type = 0;             // 0 binary, 1 text
  std::vector<std::uint8_t> value;    // raw bytes (text: UTF-16LE with its NUL)
  std::vector<VersionNode> children;
};

// What a binary's version block says.
struct VersionBlockSpec {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;  // (language, code page)
  std::vector<std::pair<std::wstring, std::wstring>> strings;         // written under every translation
};

VersionNode TextNode(std::wstring key, std::wstring_view text);
std::vector<std::uint8_t> SerializeVersionNode(const VersionNode& node);
// Throws std::length_error when the block would exceed kMaxVersionBlockSize.
std::vector<std::uint8_t> BuildVersionBlock(const VersionBlockSpec& request);

// VerQueryValueW: `subBlock` is a "\"-separated path of keys below the root, matched with A-Z folding
// ("\" alone is the root). On success `value` spans the node's value inside `block`.
bool VerQueryValueW(std::span<const std::uint8_t> block, std::wstring_view subBlock,
                    std::span<const std::uint8_t>& value);
// A text value up to its first NUL.
std::optional<std::wstring> VerQueryString(std::span<const std::uint8_t> block, std::wstring_view subBlock);

// Finds the version note in an ELF image read through `readAt` (offset, buffer, count -> all bytes read).
// nullopt when the image is no ELF file, holds no such note, or is malformed.
using ReadAt = std::function<bool(std::uint64_t offset, void* buffer, std::size_t count)>;
std::optional<std::vector<std::uint8_t>> FindVersionNote(std::uint64_t imageSize, const ReadAt& readAt);

// GetFileVersionInfoSizeW / GetFileVersionInfoW over a wide path ("\" a separator).
// Size 0 with last error ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for a file without a block, or the OS error.
DWORD GetFileVersionInfoSizeW(std::wstring_view path);
// TRUE (1) when the block was copied into `buffer` (`size` bytes available); FALSE otherwise.
BOOL GetFileVersionInfoW(std::wstring_view path, DWORD size, void* buffer);

}  // namespace plat
