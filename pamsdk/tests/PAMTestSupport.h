// Test support: a temporary folder, the build's signing key and a package writer round trip.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pamsdk/PAMLoaders.h"
#include "pamwriter/PAMWriter.h"

namespace pamtest {

// The signer of the build's key pair; null in a build that names a release public key.
inline const pamwriter::Signer* BuildSigner() {
  static std::unique_ptr<pamwriter::Signer> signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  return signer.get();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pamtest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Writes the bytes to a file and loads it; the loaded package goes to `out`.
inline bool WriteAndLoad(const TempDir& dir, const pamwriter::Bytes& bytes, Orvex::Internal::v2::PAMFile& out,
                         const std::string& name = "test.pam") {
  const std::string path = dir.File(name);
  EXPECT_TRUE(pamwriter::WriteFile(path, bytes));
  return Orvex::Internal::LoadPAMFile(Wide(path), out);
}

inline std::string FileText(const Orvex::Internal::v2::PAMFile& pam, const std::wstring& name) {
  const void* data = nullptr;
  DWORD size = 0;
  if (!pam.getFile(name, &data, &size)) return "<missing>";
  return std::string(static_cast<const char*>(data), size);
}

}  // namespace pamtest

#define SKIP_WITHOUT_BUILD_KEY() \
  if (pamtest::BuildSigner() == nullptr) GTEST_SKIP() << "this build has no private signing key"
