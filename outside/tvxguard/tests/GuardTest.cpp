// The trust-validation library as the validator meets it: loaded from a sealed copy of its checked bytes, asked
// for its interfaces, released while they stay in use, and asked to validate files signed in various ways.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "modulesdk/trust/ValidationControl.h"
#include "platform/Loader.h"
#include "platform/Text.h"
#include "platform/testing/TestPki.h"

namespace {

namespace pki = plat::trust::testing;

using pki::ReadBytes;
using pki::WriteBytes;

// Loads the library once for every test and shares its two interfaces through static pointers,
// while each test gets its own temporary folder for the files it validates.
class GuardTest : public ::testing::Test {
 protected:
  // The image is mapped from bytes read out of its file rather than loaded by path, and
  // FreeLibrary drops the only load reference once the lookups are done, so every later test uses
  // interfaces whose load reference is already gone.
  static void SetUpTestSuite() {
    // As the validator does: the library's own bytes, mapped from a sealed copy, and the load reference
    // released right after the interfaces were handed out.
    HMODULE module = plat::LoadVerifiedImage(TVXGUARD_LIBRARY, ReadBytes(TVXGUARD_LIBRARY));
    ASSERT_NE(module, nullptr);
    auto entry = reinterpret_cast<NotComDllGetInterfaceFn>(plat::GetProcAddress(module, "NotComDllGetInterface"));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry(kValidationControlName2, reinterpret_cast<void**>(&control2_)), S_OK);
    ASSERT_EQ(entry(kValidationControlName, reinterpret_cast<void**>(&control1_)), S_OK);
    // Seeded with a non-null value so the check below shows that an unknown name writes null into
    // out before E_NOINTERFACE comes back.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(entry("GvxValidationControl3", &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // A null name is refused with E_INVALIDARG after out was cleared, while a null out is refused
    // with E_POINTER before the name is looked at.
    EXPECT_EQ(entry(nullptr, &none), E_INVALIDARG);
    EXPECT_EQ(entry(kValidationControlName2, nullptr), E_POINTER);
    EXPECT_TRUE(plat::FreeLibrary(module));
  }

  // mkdtemp rewrites the six X characters in place, so tmpl holds the created folder's name
  // afterwards, and a failure ends the test before dir_ is set.
  void SetUp() override {
    char tmpl[] = "/tmp/lumeris-tvxguard-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing in teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Each case in the validation test gets its own numbered file name, because all the cases of one
  // test share a single folder.
  std::string place(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }

  // Static, so the single load in SetUpTestSuite serves every test; no test releases these
  // references.
  static IGvxValidationControl* control2_;
  static IGvxValidationControl* control1_;
  std::string dir_;
};

IGvxValidationControl* GuardTest::control2_ = nullptr;
IGvxValidationControl* GuardTest::control1_ = nullptr;

TEST_F(GuardTest, InterfacesOutliveTheReleasedLoadReference) {
  ASSERT_NE(control2_, nullptr);
  ASSERT_NE(control1_, nullptr);
  DWORD version = 0;
  EXPECT_EQ(control2_->GetVersion(&version), S_OK);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(control1_->GetVersion(&version), S_OK);
  EXPECT_EQ(version, 1u);
  DWORD flags = 0;
  EXPECT_EQ(control2_->GetCapabilities(&flags), S_OK);
  EXPECT_EQ(flags, kValidateLegacy | kValidateCurrent);
  // The image is still mapped, from its sealed copy, though its only load reference was released.
  HMODULE still = nullptr;
  // With FROM_ADDRESS, the lookup resolves an address taken from the interface object's function
  // table to the module holding that code, and UNCHANGED_REFCOUNT keeps the check from adding a
  // load reference of its own.
  EXPECT_TRUE(plat::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       reinterpret_cast<const wchar_t*>((*reinterpret_cast<void***>(control2_))[5]),
                                       &still));
}

TEST_F(GuardTest, ValidationSetsTheBitsOfTheFlagsAskedForOnlyForValidSignatures) {
  const pki::SignedVariants v = pki::MakeSignedVariants("content of a maker file\n");

  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"signed by the build", v.asBuild, true},
      {"another signer of the build's root (the name is not the service's concern)", v.otherName, true},
      {"one flipped byte", v.flipped, false},
      {"unsigned", v.content, false},
      {"unknown authority", v.unknownAuthority, false},
      {"expired certificate", v.expired, false},
      {"no code-signing usage", v.notForCode, false},
  };
  struct Flags {
    DWORD flags;
    DWORD verdict;  // the verdict bit set for a valid file
  };
  // ValidateFile accepts only a flags value equal to exactly one known constant, so 0, both flags
  // together and the raw value 1 must each fail and leave the record zeroed; kValidateCurrent
  // earns verdict 0x8.
  const Flags asked[] = {{kValidateLegacy, 0x1}, {kValidateCurrent, 0x8}, {0, 0}, {kValidateLegacy | kValidateCurrent, 0}, {1, 0}};
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = place("file" + std::to_string(index++), c.bytes);
    for (IGvxValidationControl* control : {control2_, control1_}) {
      for (const Flags& f : asked) {
        ValidationRecord record{};
        const HRESULT hr = control->ValidateFile(plat::Utf8ToWideLossy(path).c_str(), f.flags, &record);
        // A file is vouched for only when its signature holds and the flags asked for a verdict;
        // for example, "one flipped byte" with kValidateCurrent expects a failure, state 0 and
        // verdict 0.
        const bool vouched = c.valid && f.verdict != 0;
        EXPECT_EQ(hr == S_OK, vouched) << c.what << " flags " << f.flags;
        EXPECT_EQ(record.state, vouched ? 0x2 : 0) << c.what << " flags " << f.flags;
        EXPECT_EQ(record.verdict, vouched ? f.verdict : 0u) << c.what << " flags " << f.flags;
      }
    }
  }
  // A path written with "\" separators names the same file.
  const std::string path = place("windows-style", v.asBuild);
  // Turning every '/' into '\' checks that the path conversion in ValidateFile reaches the same
  // file.
  std::wstring windows = plat::Utf8ToWideLossy(path);
  for (auto& ch : windows)
    if (ch == L'/') ch = L'\\';
  ValidationRecord record{};
  EXPECT_EQ(control2_->ValidateFile(windows.c_str(), kValidateCurrent, &record), S_OK);
  EXPECT_EQ(record.verdict, 0x8u);

  record = {};
  // A missing file fails at open, before any signature is checked, and leaves the record
  // untouched.
  EXPECT_NE(control2_->ValidateFile(plat::Utf8ToWideLossy(dir_ + "/missing").c_str(), kValidateLegacy, &record), S_OK);
  EXPECT_EQ(record.state, 0);
  EXPECT_EQ(control2_->ValidateFile(nullptr, kValidateLegacy, &record), E_INVALIDARG);
  EXPECT_EQ(control2_->ValidateFile(L"", kValidateLegacy, &record), E_INVALIDARG);
  EXPECT_EQ(control2_->ValidateFile(plat::Utf8ToWideLossy(path).c_str(), kValidateLegacy, nullptr), E_POINTER);
}

}  // namespace
