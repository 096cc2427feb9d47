// File access for the reference list: C streams behind an interface tests can replace.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

namespace Orvex {

class IFileIO {
 public:
  virtual ~IFileIO() = default;
  // An open stream whose deleter closes it, or empty when the file could not be opened.
  virtual std::shared_ptr<FILE> open(const std::string& path, const std::string& mode) = 0;
  virtual std::shared_ptr<FILE> open(const std::wstring& path, const std::wstring& mode) = 0;
  // True when the file can be opened for reading.
  virtual bool exists(const std::wstring& path) = 0;
  // Makes a finished temporary file the file at path (atomic rename in the same folder). False on failure;
  // the file at path is then unchanged.
  virtual bool replace(const std::wstring& temporaryPath, const std::wstring& path) = 0;
  // Removes a file; false when it could not be removed.
  virtual bool remove(const std::wstring& path) = 0;
};

class FileIO : public IFileIO {
 public:
  std::shared_ptr<FILE> open(const std::string& path, const std::string& mode) override;
  std::shared_ptr<FILE> open(const std::wstring& path, const std::wstring& mode) override;
  bool exists(const std::wstring& path) override;
  bool replace(const std::wstring& temporaryPath, const std::wstring& path) override;
  bool remove(const std::wstring& path) override;
};

// Converts a path as the system writes it ("\" separators allowed) to the file system's form.
std::string NativePath(const std::wstring& path);

}  // namespace Orvex
