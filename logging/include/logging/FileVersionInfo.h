// Version strings of files (Fendral::FileVersionInfo) and of files in the System folder
// (Fendral::SystemFileVersionInfo). An object serves one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/ShlObjAPI.h"

namespace Fendral {

class FileVersionInfo {
 public:
  FileVersionInfo() = default;
  virtual ~FileVersionInfo() = default;
  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;

  // Reads the file's version block. false when the file has none, cannot be read, or when this object
  // already holds a block (which it keeps).
  virtual bool Load(const std::wstring& path);
  // The named string under the first translation that has it; empty when nothing is loaded, the block has no
  // translation table (or one shorter than a pair), or no translation has the string.
  virtual std::wstring GetString(const std::wstring& name);

 protected:
  std::vector<std::uint8_t> block_;
  bool loaded_ = false;
};

class SystemFileVersionInfo : public FileVersionInfo {
 public:
  // An empty pointer is replaced by a default Fendral::ShlObjAPI.
  explicit SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell = nullptr);

  // Loads the named file of the System folder; false when the System folder is unknown.
  bool Load(const std::wstring& fileName) override;
  // The System folder with a trailing "/", asked for once and cached; empty (and not cached) when the
  // known-folder service fails or gives no path.
  std::wstring GetSystemFolder();

 private:
  std::shared_ptr<ShlObjAPI> shell_;
  std::wstring systemFolder_;
};

}  // namespace Fendral
