// Shared fixtures of the trust tests: a machine root in a temporary folder, signed trust lists and small
// uncompressed cabinets; file helpers and signers come from the test PKI.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/testing/TestPki.h"

namespace trusttest {

namespace pki = plat::trust::testing;

using pki::ReadBytes;
using pki::SignedAsBuild;
using pki::SignedByBuild;
using pki::WriteBytes;
std::wstring Wide(const std::string& s);

// The built sample libraries' bytes without any signature.
std::string UnsignedSample(const char* builtPath);

// A trust list text with its signature block, signed by the given certificate (chain: the build's root).
std::string SignList(const std::string& text, const pki::KeyPair& signer);
// A valid list of that version, signed by the build's list signer; extra lines go before the signature.
std::string ListText(unsigned version, const std::string& extraLines = "");

// An uncompressed cabinet holding the given entries.
std::string MakeCabinet(const std::vector<std::pair<std::string, std::string>>& entries);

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
