// Hive tree helpers and the hive file format:
//   header: magic "LMRHIVE1", write nonce, next key id, payload length, FNV-1a 64 of the payload (all u64 LE)
//   payload: the root key; a key is id, last write, name, class, security bytes, values, subkeys (recursive);
//   texts are UTF-8 with a u32 length, byte blocks a u32 length and the bytes.
#include "Hive.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/Text.h"

namespace plat::reg {
namespace {

// Every hive file starts with these eight bytes. HeaderNonce and ParseHive both reject a file
// whose first eight bytes differ.
constexpr char kMagic[8] = {'L', 'M', 'R', 'H', 'I', 'V', 'E', '1'};

// This is 64-bit FNV-1a with its standard offset basis and prime. Each byte is XORed in and then
// multiplied, wrapping modulo 2^64. Empty input returns the basis unchanged.
std::uint64_t Fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Writer appends little-endian integers. A byte block is a u32 length followed by the bytes, and
// text is stored as a block of UTF-8.
class Writer {
 public:
  // For example, U32(0x01020304) appends 04 03 02 01.
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Bytes(const std::uint8_t* p, std::size_t n) {
    U32(static_cast<std::uint32_t>(n));
    out.insert(out.end(), p, p + n);
  }
  void Text(std::wstring_view s) {
    const std::string u = WideToUtf8Lossy(s);
    Bytes(reinterpret_cast<const std::uint8_t*>(u.data()), u.size());
  }
  std::vector<std::uint8_t> out;
};

// Reader is a cursor over a fixed buffer. Every read first checks how many bytes are left and
// returns false without moving, so at_ never passes n_.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool U32(std::uint32_t& v) {
    if (n_ - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p_[at_ + static_cast<std::size_t>(i)]} << (8 * i);
    at_ += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (n_ - at_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p_[at_ + static_cast<std::size_t>(i)]} << (8 * i);
    at_ += 8;
    return true;
  }
  bool Bytes(std::vector<std::uint8_t>& v) {
    std::uint32_t len = 0;
    if (!U32(len) || n_ - at_ < len) return false;
    v.assign(p_ + at_, p_ + at_ + len);
    at_ += len;
    return true;
  }
  bool Text(std::wstring& s) {
    std::uint32_t len = 0;
    if (!U32(len) || n_ - at_ < len) return false;
    // Invalid UTF-8 makes Text fail and leaves the cursor where it was.
    auto w = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(p_ + at_), len));
    if (!w) return false;
    s = std::move(*w);
    at_ += len;
    return true;
  }
  std::size_t left() const { return n_ - at_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// The field order must match ReadKey exactly. A key without a descriptor is written as a
// zero-length block, which ReadKey reads back as no descriptor.
void WriteKey(Writer& w, const Key& k) {
  w.U64(k.id);
  w.U64(k.lastWrite);
  w.Text(k.name);
  w.Text(k.keyClass);
  if (k.security) {
    const auto sd = SerializeSelfRelative(*k.security);
    w.Bytes(sd.data(), sd.size());
  } else {
    w.Bytes(nullptr, 0);
  }
  w.U32(static_cast<std::uint32_t>(k.values.size()));
  for (const Value& v : k.values) {
    w.Text(v.name);
    w.U32(v.type);
    w.Bytes(v.data.data(), v.data.size());
  }
  w.U32(static_cast<std::uint32_t>(k.subkeys.size()));
  for (const auto& sub : k.subkeys) WriteKey(w, *sub);
}

// The depth limit caps recursion on deeply nested input. Any short read, a bad descriptor, or a
// duplicate name fails the whole parse.
bool ReadKey(Reader& r, Key& k, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  std::vector<std::uint8_t> sd;
  if (!r.U64(k.id) || !r.U64(k.lastWrite) || !r.Text(k.name) || !r.Text(k.keyClass) || !r.Bytes(sd)) return false;
  if (!sd.empty()) {
    k.security = ParseSelfRelativeSecurityDescriptor(sd.data(), sd.size());
    if (!k.security) return false;
  }
  std::uint32_t count = 0;
  // The smallest value takes 12 bytes: the name length, the type and the data length. A count
  // above left/12 cannot fit, so 100 bytes left allow at most 8 values. This rejects huge counts
  // before the loop starts.
  if (!r.U32(count) || count > r.left() / 12) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    Value v;
    if (!r.Text(v.name) || !r.U32(v.type) || !r.Bytes(v.data)) return false;
    if (k.FindValue(v.name) != nullptr) return false;
    k.values.push_back(std::move(v));
  }
  // The smallest key takes 36 bytes: two u64 fields and five u32 fields (the name, class and
  // descriptor lengths and the two counts).
  if (!r.U32(count) || count > r.left() / 36) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto sub = std::make_unique<Key>();
    if (!ReadKey(r, *sub, depth + 1)) return false;
    // Only the root may have an empty name. Duplicate subkey names are checked with A-Z folding,
    // because AddSubkey does not check for them.
    if (sub->name.empty() || k.FindSubkey(sub->name) != nullptr) return false;
    k.AddSubkey(std::move(sub));
  }
  return true;
}

// Maps each id to its key. An id of 0, or an id seen twice anywhere in the tree, returns false and
// leaves the map only partly filled.
bool IndexTree(Key& k, std::unordered_map<std::uint64_t, Key*>& index) {
  if (k.id == 0 || !index.emplace(k.id, &k).second) return false;
  for (auto& sub : k.subkeys)
    if (!IndexTree(*sub, index)) return false;
  return true;
}

}  // namespace

// This is a linear scan, because values stay in the order they were written.
Value* Key::FindValue(std::wstring_view n) {
  for (Value& v : values)
    if (EqualsNoCaseAZ(v.name, n)) return &v;
  return nullptr;
}

// The binary search depends on subkeys being sorted with CompareNoCaseAZ. lower_bound returns the
// first name not less than n, and the equality check then confirms the match.
Key* Key::FindSubkey(std::wstring_view n) {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                             [](const std::unique_ptr<Key>& a, std::wstring_view b) { return CompareNoCaseAZ(a->name, b) < 0; });
  if (it != subkeys.end() && EqualsNoCaseAZ((*it)->name, n)) return it->get();
  return nullptr;
}

// Inserts ahead of any key whose name folds equal, so callers must check for duplicates first.
Key* Key::AddSubkey(std::unique_ptr<Key> key) {
  key->parent = this;
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), key->name,
                             [](const std::unique_ptr<Key>& a, const std::wstring& b) { return CompareNoCaseAZ(a->name, b) < 0; });
  return subkeys.insert(it, std::move(key))->get();
}

// The search is linear because subkeys are sorted by name, not id. The removed keys stay in the
// Hive index until Unindex is called.
std::unique_ptr<Key> Key::RemoveSubkey(std::uint64_t id) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
    if ((*it)->id == id) {
      std::unique_ptr<Key> out = std::move(*it);
      subkeys.erase(it);
      out->parent = nullptr;
      return out;
    }
  }
  return nullptr;
}

// The root is always id 1, and nextId starts at 2.
Hive::Hive() {
  root.id = 1;
  root.lastWrite = NowFileTime();
  index[1] = &root;
}

void Hive::Reindex() {
  index.clear();
  IndexTree(root, index);
}

// Removes the ids of key and every key below it. The keys themselves stay in the tree.
void Hive::Unindex(const Key& key) {
  index.erase(key.id);
  for (const auto& sub : key.subkeys) Unindex(*sub);
}

Key* Hive::Find(std::uint64_t id) const {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// The payload is built first so its length and checksum can go into the header: 8 magic bytes plus
// four u64 fields make 40 bytes, which is kHiveHeaderSize.
std::vector<std::uint8_t> SerializeHive(const Hive& hive) {
  Writer payload;
  WriteKey(payload, hive.root);
  Writer w;
  w.out.assign(kMagic, kMagic + 8);
  w.U64(hive.nonce);
  w.U64(hive.nextId);
  w.U64(payload.out.size());
  w.U64(Fnv1a(payload.out.data(), payload.out.size()));
  w.out.insert(w.out.end(), payload.out.begin(), payload.out.end());
  return std::move(w.out);
}

// The nonce is the u64 stored at bytes 8 to 15.
std::optional<std::uint64_t> HeaderNonce(const std::uint8_t* header) {
  if (std::memcmp(header, kMagic, 8) != 0) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{header[8 + i]} << (8 * i);
  return v;
}

bool ParseHive(const std::uint8_t* data, std::size_t size, Hive& out) {
  if (data == nullptr || size < kHiveHeaderSize || std::memcmp(data, kMagic, 8) != 0) return false;
  // The header's four fields fill exactly 32 bytes, so these reads cannot run short.
  Reader h(data + 8, kHiveHeaderSize - 8);
  std::uint64_t nonce = 0, nextId = 0, length = 0, sum = 0;
  h.U64(nonce);
  h.U64(nextId);
  h.U64(length);
  h.U64(sum);
  // The payload must be exactly the rest of the file; a trailing or missing byte fails the parse.
  if (length != size - kHiveHeaderSize) return false;
  const std::uint8_t* payload = data + kHiveHeaderSize;
  if (Fnv1a(payload, length) != sum) return false;
  // Parsing into a local hive leaves out untouched on any failure.
  Hive hive;
  hive.root = Key();
  Reader r(payload, length);
  if (!ReadKey(r, hive.root, 0) || r.left() != 0 || hive.root.id != 1) return false;
  std::unordered_map<std::uint64_t, Key*> index;
  if (!IndexTree(hive.root, index)) return false;
  // Every id must be below nextId, so that ids handed out later cannot collide.
  for (const auto& [id, key] : index)
    if (id >= nextId) return false;
  out.nonce = nonce;
  out.nextId = nextId;
  out.root = std::move(hive.root);
  // After the move, the direct subkeys still point at the local root, so they are repointed to
  // out.root. Deeper keys live on the heap and are unaffected.
  for (auto& sub : out.root.subkeys) sub->parent = &out.root;
  out.Reindex();
  out.dirty = false;
  return true;
}

// A FILETIME counts 100 ns ticks since 1601. The constant is the number of ticks from 1601 to
// 1970, so the Unix epoch maps to 116444736000000000.
std::uint64_t NowFileTime() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<std::uint64_t>(ns / 100) + 116444736000000000ull;
}

}  // namespace plat::reg
