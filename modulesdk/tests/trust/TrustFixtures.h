// Shared fixtures of the trust tests: a machine root in a temporary folder, signed trust lists and small
// uncompressed cabinets; file helpers and signers come from the test PKI.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modulesdk/trust/ValidationControl.h"
#include "platform/testing/TestPki.h"

namespace trusttest {

namespace pki = plat::trust::testing;

using pki::ReadBytes;
using pki::SignedAsBuild;
using pki::SignedByBuild;
using pki::WriteBytes;
std::wstring Wide(const std::string& s);
// Puts the bytes in place of the file at once (written beside it, then renamed over it).
void ReplaceFile(const std::string& path, const std::string& bytes);

// The built sample libraries' bytes without any signature.
std::string UnsignedSample(const char* builtPath);

// A trust list text with its signature block, signed by the given certificate (chain: the build's root).
std::string SignList(const std::string& text, const pki::KeyPair& signer);
// A valid list of that version, signed by the build's list signer; extra lines go before the signature.
std::string ListText(unsigned version, const std::string& extraLines = "");

// An uncompressed cabinet holding the given entries.
std::string MakeCabinet(const std::vector<std::pair<std::string, std::string>>& entries);

// A validation service for tests, a static object of no other interface: each test says how it validates.
struct ValidationServiceDouble : IGvxValidationControl {
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetVersion(DWORD*) override { return E_NOTIMPL; }
  HRESULT GetCapabilities(DWORD*) override { return E_NOTIMPL; }

 protected:
  ~ValidationServiceDouble() = default;
};

// LUMERIS_ROOT and a scratch folder in a fresh temporary folder per test.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string root_;     // the machine root
  std::string scratch_;  // files of the test
 private:
  std::string saved_;
  bool hadSaved_ = false;
};

}  // namespace trusttest
