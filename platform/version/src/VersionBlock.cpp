// Writing and reading version blocks, and finding them in ELF notes.
#include "platform/VersionBlock.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {
namespace {

// The header is a u32 total length, a u16 value length, a u16 type and a u16 key length in units,
// which is 10 bytes.
constexpr std::size_t kHeaderSize = 10;
constexpr DWORD kErrorResourceTypeNotFound = 1813;

// Rounds up to a multiple of 4: 10 gives 12, and 12 stays 12.
std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Two zero bytes are appended, one UTF-16 NUL unit, so text values carry their terminator inside
// their value length.
std::vector<std::uint8_t> Utf16Z(std::wstring_view text) {
  auto bytes = WideToUtf16LeBytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The header is reserved first and its length field is patched last, because the total length is
// known only after the children are written. The key is written without a NUL. Padding is counted
// from the node's start, and every node ends on a 4-byte boundary, so the next sibling starts
// aligned.
void Serialize(const VersionNode& node, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  const auto key = WideToUtf16LeBytes(node.key);
  // The 16-bit header fields are checked before the narrowing casts below would cut them short.
  if (node.value.size() > 0xFFFF || key.size() / 2 > 0xFFFF) throw std::length_error("version node too large");
  out.resize(start + kHeaderSize);
  Put16(out, start + 4, static_cast<std::uint16_t>(node.value.size()));
  Put16(out, start + 6, node.type);
  Put16(out, start + 8, static_cast<std::uint16_t>(key.size() / 2));
  out.insert(out.end(), key.begin(), key.end());
  // Pads after header and key. "StringFileInfo" (14 units) gives 10+28=38 and pads to 40;
  // "VS_VERSION_INFO" gives 40, which needs no pad.
  out.resize(start + Align4(out.size() - start));
  out.insert(out.end(), node.value.begin(), node.value.end());
  out.resize(start + Align4(out.size() - start));
  for (const auto& child : node.children) Serialize(child, out);
  const std::size_t length = out.size() - start;
  // This check runs after the children are written, so an oversized child throws before its parent
  // does.
  if (length > kMaxVersionBlockSize) throw std::length_error("version block too large");
  for (int i = 0; i < 4; ++i) out[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

// A checked view of one node.
struct NodeView {
  std::size_t start = 0, end = 0;  // [start, end) inside the block
  std::u16string key;
  std::size_t valueAt = 0, valueLength = 0;
  std::size_t childrenAt = 0;
};

// Every field is checked against `limit`, which is the parent's end. The header must fit, the
// length must lie in [10, limit-at], and the key and value must both lie inside [start, end). A
// node that fails any check is rejected as a whole.
std::optional<NodeView> ReadNode(std::span<const std::uint8_t> b, std::size_t at, std::size_t limit) {
  if (at > limit || limit - at < kHeaderSize) return std::nullopt;
  NodeView n;
  n.start = at;
  const std::uint32_t length = Get32(b, at);
  if (length < kHeaderSize || length > limit - at) return std::nullopt;
  n.end = at + length;
  n.valueLength = Get16(b, at + 4);
  const std::size_t keyUnits = Get16(b, at + 8);
  const std::size_t keyAt = at + kHeaderSize;
  // keyUnits is at most 0xFFFF, so keyUnits*2 cannot overflow. This form also avoids computing
  // keyAt+2*keyUnits past the end.
  if (keyUnits * 2 > n.end - keyAt) return std::nullopt;
  n.key.resize(keyUnits);
  for (std::size_t i = 0; i < keyUnits; ++i) n.key[i] = static_cast<char16_t>(Get16(b, keyAt + 2 * i));
  n.valueAt = at + Align4(kHeaderSize + keyUnits * 2);
  if (n.valueAt > n.end || n.valueLength > n.end - n.valueAt) return std::nullopt;
  // Padding after the value may run past the node's end, for example in a last node with no
  // children. Clamping to the end makes the child scan start there and find no children.
  n.childrenAt = std::min(n.end, at + Align4(n.valueAt - at + n.valueLength));
  return n;
}

// A key that is not valid UTF-16 never matches.
bool KeyEquals(const std::u16string& key, std::wstring_view want) {
  auto wide = Utf16ToWide(key);
  return wide && EqualsNoCaseAZ(*wide, want);
}

// Closes the descriptor on every return path out of ReadBlockFromFile.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Backslashes become slashes before conversion to UTF-8. An empty or unconvertible path gives
// ERROR_BAD_PATHNAME. Open or fstat errors map ENOENT to file-not-found, ENOTDIR to
// path-not-found, and anything else to access-denied. Anything that is not a regular file is
// refused.
std::optional<std::vector<std::uint8_t>> ReadBlockFromFile(std::wstring_view path) {
  std::wstring p(path);
  for (auto& c : p) {
    if (c == L'\\') c = L'/';
  }
  const auto native = WideToUtf8(p);
  if (!native || native->empty()) {
    SetLastError(ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  Fd f{open(native->c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || fstat(f.fd, &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : (errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  auto block = FindVersionNote(static_cast<std::uint64_t>(st.st_size), [&](std::uint64_t off, void* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      // pread is looped over short reads. End of file (0) or an error ends the read with false.
      const ssize_t r = pread(f.fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  });
  // A non-ELF file, a malformed image, a read error and a missing note are all reported alike as
  // 1813.
  if (!block) SetLastError(kErrorResourceTypeNotFound);
  return block;
}

template <class Ehdr, class Shdr>
std::optional<std::vector<std::uint8_t>> FindInSections(std::uint64_t size, const ReadAt& readAt) {
  Ehdr eh{};
  if (size < sizeof eh || !readAt(0, &eh, sizeof eh)) return std::nullopt;
  // A section header size other than the struct's own is refused, so each header read below
  // matches the layout.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shoff >= size) return std::nullopt;
  std::uint64_t count = eh.e_shnum;
  if (count == 0) {  // many sections: the count lies in section 0
    Shdr zero{};
    if (size - eh.e_shoff < sizeof zero || !readAt(eh.e_shoff, &zero, sizeof zero)) return std::nullopt;
    count = zero.sh_size;
  }
  // The count is bounded by the bytes after e_shoff, so a forged count cannot drive reads past the
  // file.
  if (count > (size - eh.e_shoff) / sizeof(Shdr)) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    Shdr sh{};
    if (!readAt(eh.e_shoff + i * sizeof(Shdr), &sh, sizeof sh)) return std::nullopt;
    // A note section that lies outside the file is skipped, and the search goes on.
    if (sh.sh_type != SHT_NOTE || sh.sh_offset >= size || sh.sh_size > size - sh.sh_offset) continue;
    // The 64 bytes of slack leave room for the note header and owner name around a block of the
    // maximum size.
    if (sh.sh_size > kMaxVersionBlockSize + 64) continue;
    std::vector<std::uint8_t> notes(static_cast<std::size_t>(sh.sh_size));
    if (!notes.empty() && !readAt(sh.sh_offset, notes.data(), notes.size())) return std::nullopt;
    // Note name and descriptor padding follow the section alignment: 8 when the section says 8,
    // otherwise 4.
    const std::size_t align = sh.sh_addralign == 8 ? 8 : 4;
    const auto up = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
    std::span<const std::uint8_t> s(notes);
    std::size_t at = 0;
    while (at <= s.size() && s.size() - at >= 12) {  // padding may step past the end
      const std::size_t namesz = Get32(s, at), descsz = Get32(s, at + 4);
      const std::uint32_t type = Get32(s, at + 8);
      const std::size_t nameAt = at + 12;
      // Both the name and the descriptor must fit within the bytes that are left, or the walk of
      // this section stops.
      if (namesz > s.size() - nameAt) break;
      const std::size_t descAt = nameAt + up(namesz);
      if (descAt > s.size() || descsz > s.size() - descAt) break;
      // The stored owner name includes its NUL, so namesz must equal the owner's length plus one.
      const std::size_t ownerLen = std::strlen(kVersionNoteOwner) + 1;
      // The first matching note, in section order and then note order, is returned.
      if (type == kVersionNoteType && namesz == ownerLen &&
          std::memcmp(s.data() + nameAt, kVersionNoteOwner, ownerLen) == 0) {
        return std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(descAt),
                                         s.begin() + static_cast<std::ptrdiff_t>(descAt + descsz));
      }
      at = descAt + up(descsz);
    }
  }
  return std::nullopt;
}

}  // namespace

VersionNode TextNode(std::wstring key, std::wstring_view text) {
  return VersionNode{std::move(key), 1, Utf16Z(text), {}};
}

std::vector<std::uint8_t> SerializeVersionNode(const VersionNode& node) {
  std::vector<std::uint8_t> out;
  Serialize(node, out);
  return out;
}

// Each translation gets a table named by 8 uppercase hex digits, language first: (0x0409, 0x04B0)
// gives "040904B0". Every table holds all the strings. The Translation value lists the same pairs
// as little-endian u16s, in the same order. With no translations, StringFileInfo is empty and
// Translation has a zero-length value.
std::vector<std::uint8_t> BuildVersionBlock(const VersionBlockSpec& request) {
  VersionNode root{L"VS_VERSION_INFO", 0, {}, {}};
  VersionNode strings{L"StringFileInfo", 1, {}, {}};
  std::vector<std::uint8_t> pairs;
  for (const auto& [lang, cp] : request.translations) {
    // The buffer holds eight hex digits plus the terminating NUL.
    wchar_t name[9];
    std::swprintf(name, 9, L"%04X%04X", static_cast<unsigned>(lang), static_cast<unsigned>(cp));
    VersionNode table{name, 1, {}, {}};
    for (const auto& [k, v] : request.strings) table.children.push_back(TextNode(k, v));
    strings.children.push_back(std::move(table));
    for (std::uint16_t v : {lang, cp}) {
      pairs.push_back(static_cast<std::uint8_t>(v));
      pairs.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  root.children.push_back(std::move(strings));
  VersionNode var{L"VarFileInfo", 1, {}, {}};
  var.children.push_back(VersionNode{L"Translation", 0, std::move(pairs), {}});
  root.children.push_back(std::move(var));
  return SerializeVersionNode(root);
}

// The root is read against the whole block. Empty path segments are skipped, so "" and "\" both
// stay at the root. Each segment searches the current node's children in order, and a malformed
// child fails the whole query. On success `value` points into `block` and is valid only while the
// block is.
bool VerQueryValueW(std::span<const std::uint8_t> block, std::wstring_view subBlock,
                    std::span<const std::uint8_t>& value) {
  auto node = ReadNode(block, 0, block.size());
  if (!node) return false;
  std::size_t pos = 0;
  while (pos < subBlock.size()) {
    while (pos < subBlock.size() && subBlock[pos] == L'\\') ++pos;
    if (pos >= subBlock.size()) break;
    const std::size_t next = std::min(subBlock.find(L'\\', pos), subBlock.size());
    const std::wstring_view want = subBlock.substr(pos, next - pos);
    pos = next;
    std::optional<NodeView> found;
    for (std::size_t at = node->childrenAt; at < node->end;) {
      auto child = ReadNode(block, at, node->end);
      if (!child) return false;
      if (KeyEquals(child->key, want)) {
        found = child;
        break;
      }
      // Siblings start at the next 4-byte boundary from the block's start, which matches how
      // Serialize pads each node.
      at = Align4(child->end);
    }
    if (!found) return false;
    node = found;
  }
  value = block.subspan(node->valueAt, node->valueLength);
  return true;
}

std::optional<std::wstring> VerQueryString(std::span<const std::uint8_t> block, std::wstring_view subBlock) {
  std::span<const std::uint8_t> v;
  if (!VerQueryValueW(block, subBlock, v)) return std::nullopt;
  std::u16string text;
  // Units are read little-endian up to the first NUL or the end of the value, and an odd trailing
  // byte is dropped.
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    const auto c = static_cast<char16_t>(v[i] | (v[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  // Text that is not valid UTF-16 yields an empty string, not nullopt.
  return Utf16ToWide(text).value_or(std::wstring());
}

std::optional<std::vector<std::uint8_t>> FindVersionNote(std::uint64_t imageSize, const ReadAt& readAt) {
  unsigned char ident[EI_NIDENT] = {};
  if (imageSize < EI_NIDENT || !readAt(0, ident, EI_NIDENT)) return std::nullopt;
  // Only little-endian ELF is accepted. The class byte then selects the 32-bit or 64-bit header
  // structs.
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return FindInSections<Elf64_Ehdr, Elf64_Shdr>(imageSize, readAt);
  if (ident[EI_CLASS] == ELFCLASS32) return FindInSections<Elf32_Ehdr, Elf32_Shdr>(imageSize, readAt);
  return std::nullopt;
}

DWORD GetFileVersionInfoSizeW(std::wstring_view path) {
  const auto block = ReadBlockFromFile(path);
  // Returns 0 on any failure; ReadBlockFromFile has already set the last error.
  return block ? static_cast<DWORD>(block->size()) : 0;
}

BOOL GetFileVersionInfoW(std::wstring_view path, DWORD size, void* buffer) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto block = ReadBlockFromFile(path);
  if (!block) return FALSE;
  // The file is read again for this call. A buffer that is too small gets
  // ERROR_INSUFFICIENT_BUFFER, and nothing is copied into it.
  if (block->size() > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, block->data(), block->size());
  return TRUE;
}

}  // namespace plat
