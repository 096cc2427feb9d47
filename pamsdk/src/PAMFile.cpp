// Orvex::Internal::v2::PAMFile: the loaded package's maps and buffer, the name hash and text views.
#include <algorithm>
#include <vector>

#include "pamsdk/PAMLoaders.h"
#include "platform/Text.h"

namespace Orvex::Internal {

namespace {
// Raises only ASCII 'A'..'Z' by 32 to 'a'..'z'. Every other unit, accented letters included, is
// compared exactly. PAMNameHash and PAMNameEqual both fold through this function, so names that
// differ only in ASCII case hash alike and compare equal.
char16_t Fold(char16_t u) { return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u; }

// A lookup key as UTF-16LE bytes, so that it hashes and compares like a name inside a package.
std::vector<BYTE> KeyBytes(std::wstring_view key) {
  std::vector<BYTE> bytes;
  bytes.reserve(key.size() * 2);
  // Writes the low byte first, so u'A' (0x41) becomes the bytes 41 00, the same little-endian
  // order as the names stored in a package.
  auto put = [&bytes](std::uint32_t u) {
    bytes.push_back(static_cast<BYTE>(u & 0xFF));
    bytes.push_back(static_cast<BYTE>(u >> 8));
  };
  for (wchar_t wc : key) {
    const auto c = static_cast<std::uint32_t>(wc);
    // Reached only where wchar_t holds whole code points. For U+1F600, subtracting 0x10000 leaves
    // 0xF600, so the high half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00 + 0x200 =
    // 0xDE00. Values up to 0xFFFF, lone surrogates included, pass through unchanged.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c > 0x10FFFF ? 0xFFFD : c);
    }
  }
  return bytes;
}

// Names longer than a 16-bit byte length can hold never match.
constexpr std::size_t kMaxNameUnits = 32767;
}  // namespace

// Reverses KeyBytes: a high surrogate followed by a low one becomes one wchar_t, and a lone or
// reversed surrogate is copied as a single unit. The result never has more characters than length,
// which is why length is reserved.
std::wstring PAMText::str() const {
  std::wstring out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

// Uses the 32-bit FNV-1 offset basis and prime but keeps the value in 64 bits, so the product does
// not wrap at 32. Each unit is folded first so the hash agrees with PAMNameEqual. An empty name
// hashes to 0x811C9DC5.
std::uint64_t PAMNameHash(const PAMText& name) {
  std::uint64_t h = 0x811C9DC5u;
  for (std::uint32_t i = 0; i < name.length; ++i) h = (h * 16777619u) ^ Fold(name.unit(i));
  return h;
}

bool PAMNameEqual::operator()(const PAMText& a, const PAMText& b) const {
  if (a.length != b.length) return false;
  for (std::uint32_t i = 0; i < a.length; ++i)
    if (Fold(a.unit(i)) != Fold(b.unit(i))) return false;
  return true;
}

namespace v2 {

PAMFile::PAMFile() = default;
// When the maps are built by LoadPAMFile, their text views point into the buffer's storage, so the
// three are taken together here and always swapped together.
PAMFile::PAMFile(StringMap strings, FileMap files, PAMBuffer buffer, std::uint64_t dataSize, WORD version)
    : strings_(std::move(strings)),
      files_(std::move(files)),
      buffer_(std::move(buffer)),
      dataSize_(dataSize),
      version_(version) {}
PAMFile::PAMFile(PAMFile&& other) noexcept { swap(other); }
// The old contents end up in temp and are freed on return. A self-move still works, because this
// is emptied into temp and then swapped back.
PAMFile& PAMFile::operator=(PAMFile&& other) noexcept {
  PAMFile temp(std::move(other));
  swap(temp);
  return *this;
}
PAMFile::~PAMFile() = default;

// Converts the key to UTF-16LE so the map's hash and equality see it the way they see stored
// names. The first length test runs before any allocation. The second catches keys that grew past
// the limit through surrogate pairs: 20000 characters above U+FFFF become 40000 units.
bool PAMFile::getString(std::wstring_view key, std::wstring& value) const {
  if (strings_.empty() || key.size() > kMaxNameUnits) return false;
  const std::vector<BYTE> bytes = KeyBytes(key);
  if (bytes.size() / 2 > kMaxNameUnits) return false;
  auto it = strings_.find(PAMText{bytes.data(), static_cast<std::uint32_t>(bytes.size() / 2)});
  if (it == strings_.end()) return false;
  value = it->second.str();
  return true;
}

// Either out-pointer may be null, so a caller can test for a name without fetching it. *data
// points into this object's buffer and stays valid only while this PAMFile keeps it.
bool PAMFile::getFile(std::wstring_view name, const void** data, DWORD* size) const {
  if (files_.empty() || name.size() > kMaxNameUnits) return false;
  const std::vector<BYTE> bytes = KeyBytes(name);
  if (bytes.size() / 2 > kMaxNameUnits) return false;
  auto it = files_.find(PAMText{bytes.data(), static_cast<std::uint32_t>(bytes.size() / 2)});
  if (it == files_.end()) return false;
  if (data != nullptr) *data = it->second.data;
  if (size != nullptr) *size = it->second.size;
  return true;
}

PAMFile::StringMap::const_iterator PAMFile::stringsBegin() const { return strings_.begin(); }
PAMFile::FileMap::const_iterator PAMFile::filesBegin() const { return files_.begin(); }
PAMFile::StringMap::const_iterator PAMFile::stringsEnd() const { return strings_.end(); }
PAMFile::FileMap::const_iterator PAMFile::filesEnd() const { return files_.end(); }

WORD PAMFile::getVersion() const { return version_; }
std::uint64_t PAMFile::getDataSize() const { return dataSize_; }
std::size_t PAMFile::getStringCount() const { return strings_.size(); }
std::size_t PAMFile::getFileCount() const { return files_.size(); }
const BYTE* PAMFile::getData() const { return buffer_.data(); }

void PAMFile::assign(PAMFile&& other) {
  PAMFile temp(std::move(other));
  swap(temp);
}
// The old contents move into the local and are freed when it goes out of scope.
void PAMFile::clear() {
  PAMFile empty;
  swap(empty);
}
void PAMFile::swap(PAMFile& other) noexcept {
  strings_.swap(other.strings_);
  files_.swap(other.files_);
  std::swap(buffer_, other.buffer_);
  std::swap(dataSize_, other.dataSize_);
  std::swap(version_, other.version_);
}
void PAMFile::reset() { clear(); }

}  // namespace v2
}  // namespace Orvex::Internal
