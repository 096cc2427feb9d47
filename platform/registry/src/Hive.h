// The in-memory hive (a tree of keys with values) and its file format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Security.h"
#include "platform/WinTypes.h"

namespace plat::reg {

struct Value {
  std::wstring name;
  DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct Key {
  std::uint64_t id = 0;
  std::wstring name;
  std::wstring keyClass;
  std::uint64_t lastWrite = 0;  // FILETIME ticks
  std::optional<SecurityDescriptorModel> security;  // none: everyone has every right
  std::vector<Value> values;                        // in the order first written
  std::vector<std::unique_ptr<Key>> subkeys;        // sorted by A-Z-folded name
  Key* parent = nullptr;

  Value* FindValue(std::wstring_view name);
  Key* FindSubkey(std::wstring_view name);
  // Inserts in folded-name order and returns the new key.
  Key* AddSubkey(std::unique_ptr<Key> key);
  // Removes the subkey with this id; the removed tree is returned.
  std::unique_ptr<Key> RemoveSubkey(std::uint64_t id);
};

struct Hive {
  std::uint64_t nonce = 0;   // changes with every write of the file; 0 for a hive that has no file yet
  std::uint64_t nextId = 2;  // the root key is 1
  Key root;
  std::unordered_map<std::uint64_t, Key*> index;
  bool dirty = false;

  Hive();
  void Reindex();
  void Unindex(const Key& key);
  Key* Find(std::uint64_t id) const;
};

inline constexpr std::size_t kHiveHeaderSize = 40;
inline constexpr std::size_t kMaxDepth = 512;

std::vector<std::uint8_t> SerializeHive(const Hive& hive);
// Parses a whole hive file; false when it is malformed in any way (nothing is trusted).
bool ParseHive(const std::uint8_t* data, std::size_t size, Hive& out);
// The write nonce from a header of kHiveHeaderSize bytes; nullopt when the magic is wrong.
std::optional<std::uint64_t> HeaderNonce(const std::uint8_t* header);

std::uint64_t NowFileTime();

}  // namespace plat::reg
