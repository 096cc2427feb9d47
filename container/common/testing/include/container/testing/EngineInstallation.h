// Test support: the browser engine installed in a temporary machine root. The engine folder
// "<root>/programfiles/CEF" gets copies of the build's signed libcef.so, its webkit-extension/ and
// resources.pam, and HKLM "SOFTWARE\Tavrix\CEF" "Install Dir" names it: what the engine library's loading
// hook and the container read.
//   class MyTest : public TempEngineInstallation {};
//   TEST_F(MyTest, ...) { ASSERT_EQ(Orvex::importLibcef(), 0u); ... }
// A process loads the engine library once: a test that loads it runs in a process of its own (as ctest runs
// each test) and sets up its display first.
#pragma once
#include <string>

#include "platform/testing/TempRegistryRoot.h"

namespace containertest {

// Copies the build's engine folder to `<root>/programfiles/CEF` and registers it; LUMERIS_ROOT must name
// `root` already. The folder, or empty with *error set.
std::string InstallEngine(const std::string& root, std::string* error);

}  // namespace containertest

class TempEngineInstallation : public TempRegistryRoot {
 protected:
  void SetUp() override;

  // The engine folder of this installation (a Linux path, no trailing "/").
  const std::string& engineFolder() const { return engineFolder_; }
  std::string libraryPath() const { return engineFolder_ + "/libcef.so"; }
  // Changes one byte of the installed engine library (its signature no longer matches).
  void FlipLibraryByte(long offset = 4096);
  // Points "Install Dir" elsewhere, or removes the value.
  void SetInstallDir(const std::wstring& folder);
  void RemoveInstallDir();

 private:
  std::string engineFolder_;
};
