// Trusted loading: which files load, the results and last errors of the ones that do not, and a file swapped
// between the check and the load.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>

#include <sys/stat.h>

#include <filesystem>

#include "TrustFixtures.h"
#include "modulesdk/trust/TrustedLoad.h"
#include "platform/LastError.h"
#include "platform/Loader.h"
#include "platform/BuildTrust.h"
#include "platform/Text.h"
#include "platform/Trust.h"

namespace trusttest {
namespace {

class TrustedLoadTest : public TrustTest {
 protected:
  std::string place(const std::string& name, const std::string& bytes) {
    const std::string path = scratch_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
};

// Adds an unauthenticated signing-time attribute (one day ago) to the first signer of signed bytes.
std::string WithUnsignedSigningTime(const std::string& signedBytes, long secondsAgo) {
  const std::string content = plat::trust::UnsignedContent(signedBytes);
  // The signed bytes are laid out as the content, then the DER signature, then a trailer, so the
  // DER is whatever lies between the content and the last kTrailerSize bytes.
  const std::string der = signedBytes.substr(content.size(), signedBytes.size() - content.size() - plat::trust::kTrailerSize);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cms, nullptr);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  // Offsetting the current time by -secondsAgo seconds gives the past moment; the caller's 86400 *
  // 10 gives ten days before now.
  ASN1_TIME* when = ASN1_UTCTIME_adj(nullptr, std::time(nullptr), 0, -secondsAgo);
  // The time goes in as an unsigned attribute, outside what the signature covers, so the signature
  // itself still verifies and only the certificate's expiry can decide the case.
  EXPECT_EQ(CMS_unsigned_add1_attr_by_NID(si, NID_pkcs9_signingTime, V_ASN1_UTCTIME, when, -1), 1);
  ASN1_TIME_free(when);
  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &out);
  std::string result = content + std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // The new DER length is appended as eight bytes, least significant first; n = 0x0412 gives 12 04
  // 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) result.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  result.append(plat::trust::kTrailerMagic, 8);
  OPENSSL_free(out);
  CMS_ContentInfo_free(cms);
  return result;
}

// Each case is written to its own file, loaded, and checked again through TrustCheckFile, so the
// loader and the standalone check must agree on every case.
TEST_F(TrustedLoadTest, WhatLoadsAndWhatIsRefused) {
  const pki::SignedVariants v = pki::MakeSignedVariants(UnsignedSample(SAMPLE_SIGNED));

  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
  };
  const Case cases[] = {
      {"signed by the build", v.asBuild, true},
      {"another certificate of the accepted name under the build root", v.sameName, true},
      {"one flipped byte", v.flipped, false},
      {"unsigned", v.content, false},
      {"signed under an unknown authority", v.unknownAuthority, false},
      {"signer of another name", v.otherName, false},
      {"expired certificate", v.expired, false},
      {"expired, with a signing time outside the signature", WithUnsignedSigningTime(v.expired, 86400L * 10), false},
      {"certificate without the code-signing usage", v.notForCode, false},
  };
  // The running index gives every case a distinct path, libCase0.so through libCase8.so.
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = place("libCase" + std::to_string(index++) + ".so", c.bytes);
    // Clearing the last error first means a nonzero value afterwards was set by this call, not
    // left over from an earlier one.
    plat::SetLastError(0);
    HMODULE module = TrustedLoadLibraryExW(Wide(path).c_str(), 0);
    EXPECT_EQ(module != nullptr, c.loads) << c.what;
    // TrustCheckFile returns 0 for an accepted file and 5 for a refused one.
    EXPECT_EQ(TrustCheckFile(Wide(path).c_str()), c.loads ? 0u : 5u) << c.what;
    if (module) {
      EXPECT_TRUE(plat::FreeLibrary(module));
    } else {
      // A refused load returns null and sets the last error to ERROR_ACCESS_DENIED.
      EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED) << c.what;
    }
  }

  // A null and an empty path are both rejected as bad parameters by the loader and by the check,
  // not reported as refused files.
  for (const wchar_t* none : {static_cast<const wchar_t*>(nullptr), L""}) {
    plat::SetLastError(0);
    EXPECT_EQ(TrustedLoadLibraryExW(none, 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TrustCheckFile(none), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(TrustedLoadTest, RefusedSerialSkipsOnlyThatSigner) {
  const std::string content = UnsignedSample(SAMPLE_SIGNED);
  pki::CertificateOptions refusedOptions;
  refusedOptions.commonName = plat::WideToUtf8Lossy(plat::trust::build::kCodeSigningName);
  // The two certificates differ only in serial, so the refused-serial list is the only thing that
  // can tell them apart.
  refusedOptions.serial = 0x5EED01;
  const auto refused = pki::MakeSigner(pki::BuildAuthority(), refusedOptions);
  pki::CertificateOptions otherOptions = refusedOptions;
  otherOptions.serial = 0x5EED02;
  const auto other = pki::MakeSigner(pki::BuildAuthority(), otherOptions);

  const std::vector<std::wstring> names{plat::trust::build::kCodeSigningName};
  const std::vector<plat::trust::Thumbprint> roots{plat::trust::BuildRootThumbprint()};
  // The refused serial is written in lowercase hex without a prefix: 0x5EED01 becomes "5eed01".
  const std::vector<std::string> refusedSerials{"5eed01"};
  // TrustLists holds pointers to these vectors, so they must outlive lists.
  const TrustLists lists{&names, &roots, &refusedSerials};

  const auto one = *plat::trust::SignBytesWithSigners(content, {{refused.certificatePem, refused.privateKeyPem}},
                                                      {pki::BuildAuthorityPem()});
  const auto two = *plat::trust::SignBytesWithSigners(
      content, {{refused.certificatePem, refused.privateKeyPem}, {other.certificatePem, other.privateKeyPem}},
      {pki::BuildAuthorityPem()});
  // The only signer carries the refused serial, so the file is refused.
  EXPECT_FALSE(TrustValidator::checkAuthenticode(one, lists));
  EXPECT_TRUE(TrustValidator::checkAuthenticode(two, lists)) << "the second signer is still accepted";
  // The built-in lists do not refuse this serial, so the same bytes pass with them.
  EXPECT_TRUE(TrustValidator::checkAuthenticode(one, TrustValidator::builtInLists()));

  // Root thumbprints: a list naming another root refuses the build's.
  const std::vector<plat::trust::Thumbprint> otherRoot{plat::trust::Thumbprint{1, 2, 3}};
  // With no refused-serial list, the name matches but the root thumbprint does not, which is
  // enough to refuse the file.
  EXPECT_FALSE(TrustValidator::checkAuthenticode(one, TrustLists{&names, &otherRoot, nullptr}));
}

// A validation service that swaps the file on disk while the check runs, and never vouches.
struct SwappingService final : ValidationServiceDouble {
  std::string path;
  std::string replacement;
  // The record is left untouched, so nothing in it vouches for the file.
  HRESULT ValidateFile(const wchar_t*, DWORD, ValidationRecord*) override {
    ReplaceFile(path, replacement);
    return S_OK;
  }
};

TEST_F(TrustedLoadTest, FileSwappedBetweenCheckAndLoadIsNotLoaded) {
  const std::string path = place("libSwapped.so", ReadBytes(SAMPLE_SIGNED));
  SwappingService service;
  service.path = path;
  service.replacement = ReadBytes(SAMPLE_UNSIGNED);
  // The trust list's file lies in a folder the test never creates.
  TrustList list(Wide(scratch_ + "/none/trusted.js"));
  TrustValidator validator(list, &service, 1504);
  HMODULE module = TrustedLoadLibraryExW(validator, Wide(path).c_str(), 0);
  ASSERT_NE(module, nullptr);
  auto which = reinterpret_cast<int (*)()>(plat::GetProcAddress(module, "SampleWhich"));
  ASSERT_NE(which, nullptr);
  // The signed sample's SampleWhich returns 1.
  EXPECT_EQ(which(), 1) << "the checked bytes were loaded, not the swapped-in file";
  // The file on disk now holds the replacement, which shows that the swap did happen during the
  // check.
  EXPECT_EQ(ReadBytes(path), service.replacement);
  EXPECT_TRUE(plat::FreeLibrary(module));
  // The swapped-in file itself is refused.
  EXPECT_EQ(TrustedLoadLibraryExW(validator, Wide(path).c_str(), 0), nullptr);
  // On a second load, the swapped-in unsigned file is checked on its own and refused.
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(TrustedLoadTest, AModuleLoadedWithoutACheckNeverServesACheckedLoad) {
  const std::string path = place("libLoadedBefore.so", ReadBytes(SAMPLE_UNSIGNED));
  HMODULE unchecked = plat::LoadLibraryExW(Wide(path).c_str(), nullptr, 0);
  ASSERT_NE(unchecked, nullptr);
  // The plain loader marks this module as unchecked.
  EXPECT_EQ(plat::LoadedModuleOrigin(unchecked), plat::ModuleOrigin::Unchecked);
  ReplaceFile(path, ReadBytes(SAMPLE_SIGNED));
  HMODULE checked = TrustedLoadLibraryExW(Wide(path).c_str(), 0);
  ASSERT_NE(checked, nullptr);
  // Although a module from the same path is already loaded, the trusted loader maps a separate
  // image rather than handing back the unchecked one.
  EXPECT_NE(checked, unchecked);
  EXPECT_EQ(plat::LoadedModuleOrigin(checked), plat::ModuleOrigin::Checked);
  auto which = reinterpret_cast<int (*)()>(plat::GetProcAddress(checked, "SampleWhich"));
  ASSERT_NE(which, nullptr);
  EXPECT_EQ(which(), 1);
  // A second checked load shares the checked image.
  HMODULE again = TrustedLoadLibraryExW(Wide(path).c_str(), 0);
  EXPECT_EQ(again, checked);
  // Each of the three handles holds its own reference, so each is freed once.
  for (HMODULE m : {again, checked, unchecked}) EXPECT_TRUE(plat::FreeLibrary(m));
}

TEST_F(TrustedLoadTest, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  const std::string fifo = scratch_ + "/libFifo.so";
  // Opening a FIFO for reading can wait for a writer, so this case would hang if the loader opened
  // it before checking its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(scratch_ + "/libFolder.so");
  for (const std::string& path : {fifo, scratch_ + "/libFolder.so", std::string("/dev/zero")}) {
    plat::SetLastError(0);
    EXPECT_EQ(TrustedLoadLibraryExW(Wide(path).c_str(), 0), nullptr) << path;
    // Any nonzero error is accepted from the loader, while TrustCheckFile must report
    // ERROR_ACCESS_DENIED.
    EXPECT_NE(plat::GetLastError(), 0u) << path;
    EXPECT_EQ(TrustCheckFile(Wide(path).c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << path;
  }
}

}  // namespace
}  // namespace trusttest
