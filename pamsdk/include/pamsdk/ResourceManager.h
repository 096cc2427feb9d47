// The resource manager: a stack of loaded packages ("overlays") answering string and file lookups from the
// newest package to the oldest, so that a package attached later overrides entries of the same name.
// Thread-safety: every operation may be called from several threads at once. Lookups take the package-map
// lock and then the search-order lock, both shared; changes take them exclusively, always in that order.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pamsdk/PAMLoaders.h"
#include "pamsdk/SharedMutex.h"
#include "platform/Text.h"
#include "platform/WinTypes.h"

namespace Orvex {
namespace Internal {

// Load state with its hooks; load and unload serialise on one mutex.
class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Marks the manager loaded when it is not and onLoad agrees.
  virtual bool load() {
    std::lock_guard<std::mutex> lock(managerMutex_);
    if (loaded_ || !onLoad()) return false;
    loaded_ = true;
    return true;
  }
  // Marks it not loaded when it is and onUnload agrees.
  virtual bool unload() {
    std::lock_guard<std::mutex> lock(managerMutex_);
    if (!loaded_ || !onUnload()) return false;
    loaded_ = false;
    return true;
  }
  virtual bool isLoaded() {
    std::lock_guard<std::mutex> lock(managerMutex_);
    return loaded_;
  }
  virtual bool onLoad() { return true; }
  virtual bool onUnload() { return true; }

 protected:
  Manager() = default;
  ~Manager() = default;

 private:
  std::mutex managerMutex_;
  bool loaded_ = false;
};

// Overlays of TPackage (anything with getString and getFile). Packages are held by shared pointers, so a
// caller that keeps one keeps its bytes after the package has been removed from the manager.
template <class TPackage, int Variant>
class OverlayManager : public Manager {
 public:
  struct Overlay {
    int id;
    std::wstring name;  // lower case
  };

  OverlayManager() = default;
  virtual ~OverlayManager() = default;

  bool onLoad() override { return true; }
  bool onUnload() override { return removeAll(); }

  // Removes every package; ids start again at 1. Always true.
  virtual bool removeAll() {
    std::unordered_map<int, std::shared_ptr<TPackage>> dropped;
    {
      std::unique_lock<SharedMutex> mapLock(packagesLock_);
      std::unique_lock<SharedMutex> orderLock(orderLock_);
      searchOrder_.clear();
      dropped.swap(packages_);
      idCounter_ = 0;
    }
    return true;  // the packages are freed here, outside the locks
  }

  // Adds the package as the newest overlay named by the lower-cased name; *outId receives its id.
  // This form works on a copy of the name.
  virtual bool addOverlay(const std::wstring& name, TPackage&& package, int* outId) {
    return insert(plat::ToLowerAZ(name), std::move(package), outId);
  }
  // This form lower-cases the caller's string in place.
  virtual bool addOverlay(std::wstring& name, TPackage&& package, int* outId) {
    name = plat::ToLowerAZ(name);
    return insert(name, std::move(package), outId);
  }

  // Exchanges the places of two different overlays in the search order.
  virtual bool swapOverlays(int id1, int id2) {
    if (id1 == id2) return false;
    std::unique_lock<SharedMutex> orderLock(orderLock_);
    auto first = findRecord(id1);
    auto second = findRecord(id2);
    if (first == searchOrder_.end() || second == searchOrder_.end()) return false;
    std::iter_swap(first, second);
    return true;
  }

  virtual bool removeOverlay(int id) {
    std::shared_ptr<TPackage> dropped;
    {
      std::unique_lock<SharedMutex> mapLock(packagesLock_);
      std::unique_lock<SharedMutex> orderLock(orderLock_);
      auto package = packages_.find(id);
      auto record = findRecord(id);
      if (package == packages_.end() || record == searchOrder_.end()) return false;
      dropped = std::move(package->second);
      packages_.erase(package);
      searchOrder_.erase(record);
    }
    return true;  // the manager's reference goes here, outside the locks
  }

  // The id of the oldest overlay of that name (compared in lower case).
  virtual bool getOverlayId(const std::wstring& name, int* outId) {
    std::wstring lowered = name;
    return lookupOverlayId(lowered, outId);
  }
  // The same; lower-cases the caller's string in place.
  virtual bool lookupOverlayId(std::wstring& name, int* outId) {
    name = plat::ToLowerAZ(name);
    if (outId == nullptr) return false;
    std::shared_lock<SharedMutex> orderLock(orderLock_);
    for (const Overlay& o : searchOrder_) {
      if (o.name == name) {
        *outId = o.id;
        return true;
      }
    }
    return false;
  }
  virtual bool getOverlayName(int id, std::wstring& outName) {
    std::shared_lock<SharedMutex> orderLock(orderLock_);
    auto record = findRecord(id);
    if (record == searchOrder_.end()) return false;
    outName = record->name;
    return true;
  }

 protected:
  // Calls visit(package) from the newest overlay to the oldest until it returns true, holding both locks
  // shared for the whole walk.
  template <class Visit>
  bool findNewestFirst(Visit&& visit) const {
    std::shared_lock<SharedMutex> mapLock(packagesLock_);
    if (packages_.empty()) return false;
    std::shared_lock<SharedMutex> orderLock(orderLock_);
    for (auto it = searchOrder_.rbegin(); it != searchOrder_.rend(); ++it) {
      auto package = packages_.find(it->id);
      if (package != packages_.end() && visit(package->second)) return true;
    }
    return false;
  }

 private:
  // The id is taken and both tables change under the package-map lock, with the search-order lock nested
  // inside it: removeAll can neither run between the two insertions nor reset the counter under a pending id.
  bool insert(std::wstring lowered, TPackage&& package, int* outId) {
    auto shared = std::make_shared<TPackage>(std::move(package));
    std::unique_lock<SharedMutex> mapLock(packagesLock_);
    const int id = ++idCounter_;
    auto [entry, inserted] = packages_.emplace(id, std::move(shared));
    if (!inserted) return false;
    {
      std::unique_lock<SharedMutex> orderLock(orderLock_);
      try {
        searchOrder_.push_back(Overlay{id, std::move(lowered)});
      } catch (...) {
        packages_.erase(entry);
        return false;
      }
    }
    if (outId != nullptr) *outId = id;
    return true;
  }

  typename std::vector<Overlay>::iterator findRecord(int id) {
    auto it = searchOrder_.begin();
    while (it != searchOrder_.end() && it->id != id) ++it;
    return it;
  }

  std::vector<Overlay> searchOrder_;  // oldest first
  std::unordered_map<int, std::shared_ptr<TPackage>> packages_;
  mutable SharedMutex packagesLock_;
  mutable SharedMutex orderLock_;
  std::atomic<int> idCounter_{0};
};

// Checks a package path and makes it the full path: refuses '"', '*', '<', '>', '?', '|' and NUL, turns it
// into an absolute path lexically ("\" becomes "/", no link is followed) and refuses a full path of 260 or
// more UTF-16 units. On success the path is replaced by its full form; on failure it is left as it was.
bool normalizePackagePath(std::wstring& path);

}  // namespace Internal

class ResourceManager : public Internal::OverlayManager<Internal::v2::PAMFile, 0> {
 public:
  ResourceManager();
  ~ResourceManager() override;

  // Loads the package at path and adds it as the newest overlay. The caller's path is replaced by its full
  // form when it is valid. A missing package sends the not-found event (unless it is optional) and logs at
  // level 2; a package that fails to load sends the load-failure event and logs at level 4.
  bool AttachOverlay(std::wstring& path, int* outId);

  // Validates and completes a copy of the path, then finds the oldest overlay of that full path.
  bool getOverlayId(const std::wstring& path, int* outId) override;

  // Lower-cases the key in place, then copies the value of the newest package that has it.
  bool getString(std::wstring& key, std::wstring& outValue) const;

  // The newest package's file of that name (compared case-insensitively): a pointer into the package's own
  // buffer and its size, valid while the package stays attached.
  bool getFile(std::wstring_view name, const void** outData, DWORD* outSize) const;
  // The same; *keeper holds the package, so the bytes stay valid after it is removed, until keeper is reset.
  bool getFile(std::wstring_view name, const void** outData, DWORD* outSize,
               std::shared_ptr<const void>* keeper) const;

 private:
  std::set<std::wstring> optionalPackages_;
};

}  // namespace Orvex
