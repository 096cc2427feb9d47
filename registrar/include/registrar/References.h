// The set of app codes that use the installation, and where it is stored (the reference list file).
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "registrar/FileIO.h"
#include "registrar/JSONParser.h"

namespace Orvex {

// Ordinal order of UTF-16 code units (the order the list file is written in).
struct Utf16Less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};
using ReferenceSet = std::set<std::wstring, Utf16Less>;

class ReferenceProvider {
 public:
  virtual ~ReferenceProvider() = default;
  // False when already open or when the store cannot be opened.
  virtual bool open();
  // False when not open or when the store cannot be closed.
  virtual bool close();
  virtual bool isOpen();
  // Adds the stored codes to the set.
  virtual bool load(ReferenceSet& codes);
  // Stores exactly the set.
  virtual bool save(const ReferenceSet& codes);

 protected:
  virtual bool doOpen();
  virtual bool doClose();

 private:
  bool open_ = false;
};

// The list kept as a UTF-16LE JSON file: {"registry":[{"appcode":"..."},...]}, or {} when empty.
// Saves go to a temporary file in the same folder that replaces the list only when fully written and synced.
class JSONReferenceProvider : public ReferenceProvider {
 public:
  JSONReferenceProvider(std::shared_ptr<JSONParser> document, std::shared_ptr<IFileIO> fileAccess, std::wstring path);
  ~JSONReferenceProvider() override;

  bool load(ReferenceSet& codes) override;
  bool save(const ReferenceSet& codes) override;
  const std::wstring& path() const { return path_; }

 protected:
  bool doOpen() override;
  bool doClose() override;

 private:
  std::shared_ptr<JSONParser> document_;
  std::shared_ptr<IFileIO> fileAccess_;
  std::wstring path_;
};

class ReferenceManager {
 public:
  explicit ReferenceManager(std::shared_ptr<ReferenceProvider> provider);
  virtual ~ReferenceManager() = default;
  virtual bool add(const std::wstring& code);
  virtual bool remove(const std::wstring& code);
  virtual bool has(const std::wstring& code);
  virtual bool loadReferences();
  virtual bool saveReferences();
  virtual std::uint64_t count();

 private:
  ReferenceSet codes_;
  std::shared_ptr<ReferenceProvider> provider_;
  std::uint64_t count_ = 0;
};

}  // namespace Orvex
