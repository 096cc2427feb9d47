// Test support of the container's tests: signed packages written to a temporary folder and attached to a
// resource manager.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "pamsdk/ResourceManager.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"

namespace containertest {

class PackageFolder {
 public:
  PackageFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumeris-container-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    signer_ = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  }
  ~PackageFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PackageFolder(const PackageFolder&) = delete;
  PackageFolder& operator=(const PackageFolder&) = delete;

  bool ok() const { return !path_.empty() && signer_ != nullptr; }

  // Writes a signed package of these files (entry name -> bytes) and attaches it as the newest overlay.
  int Attach(Orvex::ResourceManager& resources, const std::map<std::wstring, std::string>& files) {
    pamwriter::Package package;
    for (const auto& [name, bytes] : files) package.AddFile(name, pamwriter::Bytes(bytes.begin(), bytes.end()));
    const std::string full = path_ + "/p" + std::to_string(++count_) + ".pam";
    EXPECT_TRUE(pamwriter::WriteFile(full, pamwriter::Build(package.Lay(4, false), signer_.get())));
    std::wstring path = plat::Utf8ToWideLossy(full);
    int id = 0;
    EXPECT_TRUE(resources.AttachOverlay(path, &id));
    return id;
  }

 private:
  std::string path_;
  std::unique_ptr<pamwriter::Signer> signer_;
  int count_ = 0;
};

}  // namespace containertest

#define SKIP_WITHOUT_PACKAGES(folder) \
  if (!(folder).ok()) GTEST_SKIP() << "this build has no private signing key"
