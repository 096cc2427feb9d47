// Writes signed resource packages (versions 2, 3 and 4, compressed or not, with BCJ2 entries and link tables)
// exactly as the reader reads them, and changes them in every way a damaged or hostile package could differ:
// Lay() gives every field of the package, a test changes any of them, Build() produces the bytes.
// Threads: a package under construction belongs to one thread; Build and the signer keep no shared state.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pamwriter {

using Bytes = std::vector<std::uint8_t>;

std::size_t HeaderLength(std::uint16_t version);  // 112, 125 or 123 (112 for other versions)
inline constexpr std::size_t kSignatureOffset = 10;
inline constexpr std::size_t kSignatureSize = 96;

// ---- Signing ----
class Signer {
 public:
  // Reads a P-384 private key (PEM); null when the file is missing or holds another key.
  static std::unique_ptr<Signer> FromPemFile(const std::string& path);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // r || s over SHA-384 of the header (signature bytes zeroed) and the bytes behind it.
  std::array<std::uint8_t, kSignatureSize> SignPackage(const Bytes& package, std::size_t headerLength) const;
  // The 104-byte public key blob of this key.
  std::array<std::uint8_t, 104> PublicBlob() const;

 private:
  explicit Signer(void* key) : key_(key) {}
  void* key_;
};

// Writes a fresh signature into the package (header length from its version field unless given).
void Sign(Bytes& package, const Signer& signer, std::optional<std::size_t> headerLength = std::nullopt);

// ---- Compression and filters ----
struct LzmaOptions {
  unsigned lc = 3, lp = 0, pb = 2;
  std::uint32_t dictSize = 1u << 20;
  int level = 5;
  bool endMarker = false;
};
// Raw LZMA stream (no header); the five property bytes go to `props`.
Bytes LzmaCompress(const Bytes& in, const LzmaOptions& options, std::array<std::uint8_t, 5>& props);

// The BCJ2 streams (main, call, jump, range coder) of an x86 file, instruction pointer starting at 0.
std::array<Bytes, 4> Bcj2Encode(const Bytes& in);

// ---- Layout ----
struct StringRecord {
  std::uint32_t keyOffset = 0;
  std::uint16_t keyLength = 0;
  std::uint32_t valueOffset = 0, valueLength = 0;
};
struct LinkRecord {
  std::uint32_t keyOffset = 0;
  std::uint16_t keyLength = 0;
  std::uint32_t nameOffset = 0, nameLength = 0, urlOffset = 0, urlLength = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;  // (offset, byte length)
  std::optional<std::uint16_t> eventCount;                      // written instead of events.size()
};
struct FileRecord {
  std::uint32_t nameOffset = 0;
  std::uint16_t nameLength = 0;
  std::uint32_t decodedSize = 0;  // versions 3 and 4
  std::uint8_t streamCount = 1;   // versions 3 and 4
  std::array<std::uint32_t, 4> streamOffset{}, streamLength{};  // version 2: stream 0 is the content
};

struct Layout {
  std::uint32_t magic = 0x214D4150;
  std::uint16_t version = 3;
  std::uint32_t flags = 0;  // bit 0: compressed (versions 3 and 4)
  LzmaOptions lzma;
  std::vector<StringRecord> strings;
  std::vector<LinkRecord> links;  // written for versions 2 and 3 only
  std::vector<FileRecord> files;
  Bytes data;  // the data area
  // Written instead of the values Build() computes.
  std::optional<std::uint32_t> dataOffset, stringCount, linkCount, fileCount, uncompressedSize;
  std::optional<std::array<std::uint8_t, 5>> lzmaProps;
  std::optional<Bytes> storedBody;  // the bytes behind the header, as stored (e.g. a stream from another tool)

  std::size_t headerLength() const { return HeaderLength(version); }
  // Tables followed by the data area: the body of an uncompressed package, the decoded stream of a compressed one.
  Bytes DecodedBody() const;
};

// Unsigned when `signer` is null (signature bytes zero).
Bytes Build(const Layout& layout, const Signer* signer);

struct LinkSpec {
  std::wstring key, name, url;
  std::vector<std::wstring> events;
};

// Collects entries; texts are stored as UTF-16LE. Nothing is checked: duplicates are written as given.
class Package {
 public:
  void AddString(const std::wstring& key, const std::wstring& value);
  void AddFile(const std::wstring& name, Bytes content, bool bcj2 = false);
  void AddLink(LinkSpec link);

  Layout Lay(std::uint16_t version, bool compressed, const LzmaOptions& lzma = {}) const;

 private:
  struct File {
    std::wstring name;
    Bytes content;
    bool bcj2;
  };
  std::vector<std::pair<std::wstring, std::wstring>> strings_;
  std::vector<LinkSpec> links_;
  std::vector<File> files_;
};

// ---- Byte mutators ----
void FlipBit(Bytes& bytes, std::size_t offset, unsigned bit);
void Put16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value);
bool WriteFile(const std::string& path, const Bytes& bytes);
std::optional<Bytes> ReadFile(const std::string& path);

}  // namespace pamwriter
