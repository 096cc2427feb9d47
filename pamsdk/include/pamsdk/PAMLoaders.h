// The signed resource package (.pam) reader: the loaded package `Orvex::Internal::v2::PAMFile`, the loader
// functions and the case-insensitive name hash. A package is read once into private memory, its signature is
// checked before anything behind the header is decoded or parsed, and every string and file is then a view
// into the package's single data buffer.
// Thread-safety: loading holds no shared state; a loaded PAMFile is read-only and may be read from any number
// of threads at once (changing it with assign/clear/swap/reset needs external synchronization).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pamsdk/BCryptAPI.h"
#include "platform/WinTypes.h"

namespace Orvex {

// The bytes of one package file, read once into private memory (a mapping could change after the signature
// was checked, or fault when the file is truncated under it). Not copyable.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  virtual ~MappedFile();

  // Reads the whole file. False (and nothing held) when the file cannot be opened or read, is not a regular
  // file (a FIFO or device is refused without waiting on it), is empty, shrinks while being read, or is larger
  // than kMaxSize.
  bool open(const std::wstring& path);
  void close();

  const BYTE* view() const { return data_.get(); }
  std::uint64_t size() const { return size_; }
  // Hands the bytes to the caller; the object is empty afterwards.
  std::unique_ptr<BYTE[]> release();

  // Largest header plus the most the signature can cover behind it.
  static constexpr std::uint64_t kMaxSize = 0xFFFFFFFFull + 125;

 private:
  std::unique_ptr<BYTE[]> data_;
  std::uint64_t size_ = 0;
};

namespace Internal {

// UTF-16LE text inside a package buffer: (pointer, length in UTF-16 units). Bytes may sit at any alignment.
struct PAMText {
  const BYTE* bytes = nullptr;
  std::uint32_t length = 0;

  char16_t unit(std::size_t i) const {
    return static_cast<char16_t>(bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8));
  }
  // Surrogate pairs are joined; a lone surrogate is kept as its unit value.
  std::wstring str() const;
};

// A file's content: (pointer, byte length) inside the package buffer.
struct PAMContent {
  const BYTE* data = nullptr;
  std::uint32_t size = 0;
};

// FNV-1 over the A-Z-folded UTF-16 units, held in 64 bits: h = 0x811C9DC5; h = (h * 16777619) ^ lower(u).
std::uint64_t PAMNameHash(const PAMText& name);

struct PAMNameHasher {
  std::size_t operator()(const PAMText& name) const { return static_cast<std::size_t>(PAMNameHash(name)); }
};
// Equal lengths and equal units after A-Z folding.
struct PAMNameEqual {
  bool operator()(const PAMText& a, const PAMText& b) const;
};

using PAMStringMap = std::unordered_map<PAMText, PAMText, PAMNameHasher, PAMNameEqual>;
using PAMFileMap = std::unordered_map<PAMText, PAMContent, PAMNameHasher, PAMNameEqual>;

// Owns the bytes that hold a package's data area; the data area begins `offset` bytes into the storage
// (the header and tables of an uncompressed package, or the tables of a decoded one, stay in front of it).
class PAMBuffer {
 public:
  PAMBuffer() = default;
  PAMBuffer(std::unique_ptr<BYTE[]> storage, std::size_t offset) : storage_(std::move(storage)), offset_(offset) {}
  PAMBuffer(PAMBuffer&&) noexcept = default;
  PAMBuffer& operator=(PAMBuffer&&) noexcept = default;

  BYTE* data() const { return storage_ ? storage_.get() + offset_ : nullptr; }
  explicit operator bool() const { return static_cast<bool>(storage_); }
  void reset() {
    storage_.reset();
    offset_ = 0;
  }

 private:
  std::unique_ptr<BYTE[]> storage_;
  std::size_t offset_ = 0;
};

namespace v2 {

// One loaded package. Movable and swappable, not copyable.
class PAMFile {
 public:
  using StringMap = PAMStringMap;
  using FileMap = PAMFileMap;

  PAMFile();
  // Takes over what a loader produced; every view in the maps must point into `buffer`.
  PAMFile(StringMap strings, FileMap files, PAMBuffer buffer, std::uint64_t dataSize, WORD version);
  PAMFile(PAMFile&& other) noexcept;
  PAMFile& operator=(PAMFile&& other) noexcept;
  PAMFile(const PAMFile&) = delete;
  PAMFile& operator=(const PAMFile&) = delete;
  virtual ~PAMFile();

  // False when the table is empty, the key is longer than 32,767 UTF-16 units, or there is no such key
  // (compared case-insensitively); else the value is copied out.
  virtual bool getString(std::wstring_view key, std::wstring& value) const;
  // False when the table is empty or has no such name; the bytes stay owned by this PAMFile.
  virtual bool getFile(std::wstring_view name, const void** data, DWORD* size) const;

  virtual StringMap::const_iterator stringsBegin() const;
  virtual FileMap::const_iterator filesBegin() const;
  virtual StringMap::const_iterator stringsEnd() const;
  virtual FileMap::const_iterator filesEnd() const;

  virtual WORD getVersion() const;
  virtual std::uint64_t getDataSize() const;
  virtual std::size_t getStringCount() const;
  virtual std::size_t getFileCount() const;
  virtual const BYTE* getData() const;

  // Takes over `other` (which is left empty); this one's old contents are destroyed.
  virtual void assign(PAMFile&& other);
  virtual void clear();
  virtual void swap(PAMFile& other) noexcept;
  virtual void reset();

 private:
  StringMap strings_;
  FileMap files_;
  PAMBuffer buffer_;
  std::uint64_t dataSize_ = 0;
  WORD version_ = 0;
};

}  // namespace v2

inline constexpr DWORD kPAMMagic = 0x214D4150;  // "PAM!"
inline constexpr std::size_t kPAMSignatureOffset = 10;
inline constexpr std::size_t kPAMSignatureSize = 96;
inline constexpr std::size_t kPAMHeaderSizeV2 = 112;
inline constexpr std::size_t kPAMHeaderSizeV3 = 125;
inline constexpr std::size_t kPAMHeaderSizeV4 = 123;

// Reads the package at `path` into `target`; on failure `target` is left as it was.
bool LoadPAMFile(const std::wstring& path, v2::PAMFile& target);

// The whole reader. `version` is written once the header's version has been read; buffer and size only on
// success. An empty `api` uses the default BCryptAPI.
bool LoadPAMFileInternals(const std::wstring& path, PAMStringMap& strings, PAMFileMap& files, PAMBuffer& buffer,
                          std::uint64_t& dataSize, WORD& version, std::shared_ptr<BCryptAPI> api = {});

// The reader from the file's bytes on (`path` only names the package in log lines).
bool LoadPAMFileBytes(std::unique_ptr<BYTE[]> bytes, std::uint64_t size, const std::wstring& path,
                      PAMStringMap& strings, PAMFileMap& files, PAMBuffer& buffer, std::uint64_t& dataSize,
                      WORD& version, std::shared_ptr<BCryptAPI> api = {});

// Table cursor: the next entry and the end of the region the tables must stay in.
struct PAMTableCursor {
  const BYTE* pos = nullptr;
  const BYTE* end = nullptr;
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// Table readers: each reads `count` entries, advances the cursor past them and fails at the first bad entry.
bool LoadStringResources(DWORD count, PAMTableCursor& cursor, const BYTE* data, std::uint64_t dataSize,
                         PAMStringMap& strings);
bool LoadLinkResources(DWORD count, PAMTableCursor& cursor, const BYTE* data, std::uint64_t dataSize);
bool LoadFileResources(DWORD count, PAMTableCursor& cursor, const BYTE* data, std::uint64_t dataSize,
                       PAMFileMap& files);
// Version 3 and 4 entries. `data` is writable: restored BCJ2 files replace their coded streams in place, but only
// where no table refers to the bytes (the strings read before, names and streams of all file entries); an entry
// whose restore would reach such bytes is served as an empty file, like one that cannot be decoded.
bool LoadFileResourcesV3(DWORD count, PAMTableCursor& cursor, BYTE* data, std::uint64_t dataSize, PAMFileMap& files,
                         const PAMStringMap* strings = nullptr);

}  // namespace Internal
}  // namespace Orvex
