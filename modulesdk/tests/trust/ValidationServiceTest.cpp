// The system platform's validation service: the platform version and the flags it decides, the trust-validation
// library found through the registry and really vouching, the copies of it that are refused, and a file
// swapped in while the service looks.
#include <gtest/gtest.h>

#include <filesystem>

#include "TrustFixtures.h"
#include "modulesdk/trust/TrustedLoad.h"
#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/ModulePath.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Trust.h"

namespace trusttest {
namespace {

constexpr const wchar_t* kPlatformKey = L"Software\\Tavrix\\Brantic";

class ValidationServiceTest : public TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    list_ = std::make_unique<TrustList>(Wide(scratch_ + "/none/trusted.js"));
  }
  // Creates the platform key (32-bit view) with the given string values.
  void platformKey(const std::vector<std::pair<const wchar_t*, std::wstring>>& values) {
    plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPlatformKey);
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                                    nullptr, &key, nullptr),
              0);
    for (const auto& [name, text] : values)
      ASSERT_EQ(plat::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                0);
    plat::RegCloseKey(key);
  }
  // A folder holding the given bytes as the validation library.
  std::string installFolder(const std::string& name, const std::string& library) {
    const std::string dir = scratch_ + "/" + name;
    std::filesystem::create_directories(dir);
    WriteBytes(dir + "/libtvxguard.so", library);
    return dir;
  }
  std::string place(const std::string& name, const std::string& bytes) {
    const std::string path = scratch_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  // A library signed under the build's root by a name the lists do not accept: only the service vouches for it.
  std::string otherSignerLibrary() {
    pki::CertificateOptions other;
    other.commonName = "Someone Else";
    return SignedByBuild(UnsignedSample(SAMPLE_SIGNED), other);
  }
  std::unique_ptr<TrustList> list_;
};

TEST_F(ValidationServiceTest, PlatformVersionFromTheRegistry) {
  {
    plat::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPlatformKey);
    auto validator = TrustValidator::fromRegistry(*list_);
    EXPECT_EQ(validator->platformVersion(), 0u) << "no platform key";
    EXPECT_FALSE(validator->hasService());
  }
  const std::pair<const wchar_t*, DWORD> cases[] = {
      {nullptr, 1504}, {L"15.4", 1504}, {L"15.5", 1505}, {L"16.0", 1504}, {L"16.7", 1607},
      {L"14.9", 1504}, {L"15", 1504},   {L"junk", 1504}, {L"", 1504},
  };
  for (const auto& [text, version] : cases) {
    if (text == nullptr)
      platformKey({});
    else
      platformKey({{L"brantic_version", text}});
    auto validator = TrustValidator::fromRegistry(*list_);
    EXPECT_EQ(validator->platformVersion(), version) << (text ? plat::WideToUtf8Lossy(text) : "no value");
    EXPECT_FALSE(validator->hasService()) << "no install folder named";
  }
}

// A service that records what it was asked and answers with a given record.
struct ScriptedService final : ValidationServiceDouble {
  ValidationRecord answer{};
  DWORD flags = 0;
  std::string seen;  // the bytes of the file it was named
  HRESULT ValidateFile(const wchar_t* path, DWORD asked, ValidationRecord* record) override {
    flags = asked;
    seen = ReadBytes(plat::WideToUtf8Lossy(path));
    *record = answer;
    return S_OK;
  }
};

TEST_F(ValidationServiceTest, FlagsAndVerdictBitsFollowThePlatformVersion) {
  const std::string content = UnsignedSample(SAMPLE_SIGNED);  // the lists refuse it: only the service decides
  const std::string path = place("libUnsigned.so", content);
  struct Case {
    DWORD version;
    BYTE state;
    DWORD verdict;
    DWORD flags;
    bool trusted;
  };
  const Case cases[] = {
      {1504, 0x2, 0x1, 4, true},    {1504, 0x2, 0x8, 4, false},   {1504, 0x0, 0x1, 4, false},
      {1505, 0x2, 0x8, 512, true},  {1505, 0x2, 0x1, 512, false}, {1505, 0x0, 0x8, 512, false},
      {1607, 0x3, 0x9, 512, true},  {0, 0x2, 0x1, 4, true},
  };
  for (const Case& c : cases) {
    ScriptedService service;
    service.answer.state = c.state;
    service.answer.verdict = c.verdict;
    TrustValidator validator(*list_, &service, c.version);
    EXPECT_EQ(validator.checkFile(Wide(path)), c.trusted ? 0u : 5u) << c.version << " " << c.verdict;
    EXPECT_EQ(service.flags, c.flags) << c.version;
    EXPECT_EQ(service.seen, content) << "the service reads the bytes being checked";
  }
}

TEST_F(ValidationServiceTest, LibraryFromTheInstallFolderVouches) {
  const std::string folder = installFolder("Brantic", ReadBytes(TVXGUARD_LIBRARY));
  const std::string other = place("libOther.so", otherSignerLibrary());
  const std::string unsignedFile = place("libUnsigned.so", UnsignedSample(SAMPLE_SIGNED));
  {
    TrustValidator listsOnly(*list_, nullptr, 0);
    ASSERT_EQ(listsOnly.checkFile(Wide(other)), 5u) << "the lists refuse the other signer's name";
  }
  // The folder as the registry holds it, with "\" separators; the library is found under its mapped name.
  std::wstring registryFolder = Wide(folder);
  for (auto& c : registryFolder)
    if (c == L'/') c = L'\\';
  for (const wchar_t* version : {L"15.4", L"15.5"}) {
    platformKey({{L"brantic_version", version}, {L"szInstallDir64", registryFolder}});
    auto validator = TrustValidator::fromRegistry(*list_);
    ASSERT_TRUE(validator->hasService()) << plat::WideToUtf8Lossy(version);
    EXPECT_EQ(validator->checkFile(Wide(other)), 0u) << plat::WideToUtf8Lossy(version);
    EXPECT_EQ(validator->checkFile(Wide(unsignedFile)), 5u) << plat::WideToUtf8Lossy(version);
    HMODULE module = TrustedLoadLibraryExW(*validator, Wide(other).c_str(), 0);
    EXPECT_NE(module, nullptr) << "the service vouches for the load";
    if (module) {
      EXPECT_TRUE(plat::FreeLibrary(module));
    }
  }
}

TEST_F(ValidationServiceTest, RefusedLibraryCopiesLeaveTheListCheck) {
  const std::string library = ReadBytes(TVXGUARD_LIBRARY);
  const pki::SignedVariants v = pki::MakeSignedVariants(plat::trust::UnsignedContent(library));

  const std::string other = place("libOther.so", otherSignerLibrary());
  const std::string good = place("libGood.so", ReadBytes(SAMPLE_SIGNED));
  const std::string cwdCopy = installFolder("cwd", library);
  const std::string emptyFolder = scratch_ + "/empty";
  std::filesystem::create_directories(emptyFolder);

  struct Case {
    const char* what;
    std::string bytes;                // placed as the library in the named folder, when not empty
    const wchar_t* folderValue;       // "szInstallDir64": null for none, "" for the folder of the case
  };
  const Case cases[] = {
      {"unsigned copy", v.content, L""},
      {"tampered copy", v.flipped, L""},
      {"copy signed under an unknown authority", v.unknownAuthority, L""},
      {"copy signed by a name the lists refuse", v.otherName, L""},
      {"no folder named: neither the current directory nor the program's folder is searched", "", nullptr},
      {"a folder without the library: neither the current directory nor the program's folder is searched", "",
       L"empty"},
      {"a relative folder naming the current directory", "", L"."},
  };
  // The current directory and the program's own folder hold a good copy throughout.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwdCopy);
  const auto programFolder = std::filesystem::path(plat::WideToUtf8Lossy(*plat::GetModuleFileNameW(nullptr))).parent_path();
  const auto besideProgram = programFolder / "libtvxguard.so";
  ASSERT_FALSE(std::filesystem::exists(besideProgram));
  WriteBytes(besideProgram.string(), library);
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{besideProgram};
  int index = 0;
  for (const Case& c : cases) {
    std::wstring folderValue;
    if (c.folderValue != nullptr && *c.folderValue == L'\0') {
      folderValue = Wide(installFolder("copy" + std::to_string(index++), c.bytes));
    } else if (c.folderValue != nullptr && std::wstring(c.folderValue) == L"empty") {
      folderValue = Wide(emptyFolder);
    } else if (c.folderValue != nullptr) {
      folderValue = c.folderValue;
    }
    if (c.folderValue == nullptr)
      platformKey({{L"brantic_version", L"15.5"}});
    else
      platformKey({{L"brantic_version", L"15.5"}, {L"szInstallDir64", folderValue}});
    auto validator = TrustValidator::fromRegistry(*list_);
    EXPECT_FALSE(validator->hasService()) << c.what;
    EXPECT_EQ(validator->platformVersion(), 1505u) << c.what;
    // The validator falls back to its own list check.
    EXPECT_EQ(validator->checkFile(Wide(good)), 0u) << c.what;
    EXPECT_EQ(validator->checkFile(Wide(other)), 5u) << c.what;
  }
  std::filesystem::current_path(cwd);
}

// Hands the check to the real service after swapping a signed file in at the path that was read.
struct SwapThenAsk final : ValidationServiceDouble {
  IGvxValidationControl* real = nullptr;
  std::string path;
  std::string replacement;
  HRESULT ValidateFile(const wchar_t* named, DWORD flags, ValidationRecord* record) override {
    ReplaceFile(path, replacement);
    return real->ValidateFile(named, flags, record);
  }
};

TEST_F(ValidationServiceTest, FileSwappedInWhileTheServiceLooksIsNotVouchedFor) {
  HMODULE guard = TrustedLoadLibraryExW(Wide(TVXGUARD_LIBRARY).c_str(), 0);
  ASSERT_NE(guard, nullptr) << "the library is signed by the build";
  auto entry = reinterpret_cast<NotComDllGetInterfaceFn>(plat::GetProcAddress(guard, "NotComDllGetInterface"));
  ASSERT_NE(entry, nullptr);
  SwapThenAsk service;
  ASSERT_EQ(entry(kValidationControlName2, reinterpret_cast<void**>(&service.real)), S_OK);
  service.path = place("libSwapped.so", UnsignedSample(SAMPLE_SIGNED));
  service.replacement = otherSignerLibrary();
  TrustValidator validator(*list_, &service, 1505);
  plat::SetLastError(0);
  EXPECT_EQ(TrustedLoadLibraryExW(validator, Wide(service.path).c_str(), 0), nullptr)
      << "the unsigned bytes read first are not loaded on the word given for the file swapped in";
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  // The file now on disk is one the service vouches for.
  HMODULE swapped = TrustedLoadLibraryExW(validator, Wide(service.path).c_str(), 0);
  EXPECT_NE(swapped, nullptr);
  if (swapped) {
    EXPECT_TRUE(plat::FreeLibrary(swapped));
  }
  service.real->Release();
  EXPECT_TRUE(plat::FreeLibrary(guard));
}

}  // namespace
}  // namespace trusttest
