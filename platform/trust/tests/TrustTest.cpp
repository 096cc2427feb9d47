// Signatures appended to files: what is trusted and why not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/Trust.h"
#include "platform/testing/TestPki.h"

namespace {

using namespace plat::trust;
namespace pki = plat::trust::testing;

// Writes the bytes to a new temporary file, runs VerifyFileTrust on that open descriptor, then
// closes and unlinks the file so no case leaves a file behind. It returns the raw code, where 0
// means trusted.
std::uint32_t TrustOf(const std::string& bytes) {
  char path[] = "/tmp/trust-XXXXXX";
  const int fd = ::mkstemp(path);
  (void)!::write(fd, bytes.data(), bytes.size());
  const std::uint32_t r = VerifyFileTrust(fd);
  ::close(fd);
  ::unlink(path);
  return r;
}

// The leading 0x7f "ELF" makes the content look like a library image. The 5000 'x' bytes keep byte
// 10 well inside the content, away from the appended signature.
const std::string kContent = std::string("\x7f" "ELF library bytes ") + std::string(5000, 'x');

TEST(Trust, BuildSignerIsTrusted) {
  const auto signer = pki::BuildCodeSigner();
  // The chain carries the build's authority certificate, so the chain can reach the compiled-in
  // root.
  auto signedBytes = SignBytes(kContent, signer.certificatePem, signer.privateKeyPem, {pki::BuildAuthorityPem()});
  ASSERT_TRUE(signedBytes);
  EXPECT_EQ(TrustOf(*signedBytes), 0u);
  auto file = SignedFile::FromBytes(*signedBytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content(), kContent);
  ASSERT_EQ(file->signerCount(), 1u);
  EXPECT_EQ(file->signerDisplayName(0), L"Lumeris Build Code Signing");
  EXPECT_FALSE(file->signerSerialHex(0).empty());
  // The serial is printed as whole bytes, so the hex always has an even number of digits.
  EXPECT_EQ(file->signerSerialHex(0).size() % 2, 0u);
  std::vector<Thumbprint> roots;
  // Exactly one root is expected, and it must be the compiled-in build root.
  ASSERT_TRUE(file->buildChain(0, std::time(nullptr), roots));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], BuildRootThumbprint());
  EXPECT_TRUE(file->verifyContent(0));
  // Removing the signature gives back the exact unsigned bytes.
  EXPECT_EQ(UnsignedContent(*signedBytes), kContent);
}

// Serials follow DER INTEGER rules. A first byte with its top bit set gets a 00 byte in front so
// the value stays positive: 0x80 gives "0080" and 0xFF00 gives "00FF00". 0x7F and 0x100 need no
// extra byte. The digits are uppercase.
TEST(Trust, SignerSerialKeepsTheDerSignByte) {
  const auto authority = pki::MakeAuthority("Serial CA");
  const struct {
    long serial;
    const char* hex;
  } cases[] = {{0x80, "0080"}, {0x7F, "7F"}, {0x5EED01, "5EED01"}, {0xFF00, "00FF00"}, {0x100, "0100"}};
  for (const auto& c : cases) {
    pki::CertificateOptions options;
    options.serial = c.serial;
    const auto signer = pki::MakeSigner(authority, options);
    // No chain certificates are given, because only the serial is read here and trust is not
    // checked.
    const auto signedBytes = SignBytes(kContent, signer.certificatePem, signer.privateKeyPem, {});
    ASSERT_TRUE(signedBytes);
    const auto file = SignedFile::FromBytes(*signedBytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->signerSerialHex(0), c.hex) << c.serial;
  }
}

TEST(Trust, RefusalTable) {
  const auto build = pki::BuildCodeSigner();
  const std::string ca = pki::BuildAuthorityPem();
  // This is the trusted baseline; each refusal case below is made by changing a copy of it.
  const std::string good = *SignBytes(kContent, build.certificatePem, build.privateKeyPem, {ca});

  const auto strangerCa = pki::MakeAuthority("Stranger CA");
  const auto stranger = pki::MakeSigner(strangerCa, {});
  pki::CertificateOptions serverOnly;
  serverOnly.codeSigning = false;
  pki::CertificateOptions expired;
  // The validity window runs from ten days ago to one day ago, so it has already ended.
  expired.notBeforeSeconds = -86400L * 10;
  expired.notAfterSeconds = -86400L;
  // Signers under a fresh authority are unknown; the build's own authority cannot be reused without its key,
  // so purpose and expiry are checked under a stranger authority given as an extra root below.
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t expected;
  };
  std::string flipped = good;
  flipped[10] ^= 0x01;
  std::string sigBitFlipped = good;
  // A byte 40 from the end lies in the appended signature. The expected code matches the
  // changed-content case, not the unsigned case.
  sigBitFlipped[good.size() - 40] ^= 0x01;
  // By these codes, an extra trailing byte or a cut-off tail is reported the same as unsigned
  // content, while a changed byte in signed data gets its own code.
  const Case cases[] = {
      {"unsigned", kContent, 0x800B0100u},
      {"one content byte changed", flipped, 0x80096010u},
      {"one appended byte", good + "x", 0x800B0100u},
      {"signature bit flipped", sigBitFlipped, 0x80096010u},
      {"truncated", good.substr(0, good.size() - 20), 0x800B0100u},
      {"unknown authority", *SignBytes(kContent, stranger.certificatePem, stranger.privateKeyPem, {strangerCa.certificatePem}), 0x800B0109u},
  };
  for (const Case& c : cases) EXPECT_EQ(TrustOf(c.bytes), c.expected) << c.what;

  // Purpose and validity, with the stranger authority accepted as a root for this check only.
  struct ChainCase {
    const char* what;
    pki::CertificateOptions options;
    bool trusted;
  };
  const ChainCase chainCases[] = {{"code signing", {}, true}, {"server auth only", serverOnly, false},
                                  {"expired", expired, false}};
  // buildChain is called directly, with the stranger authority added as a root. This judges
  // purpose and validity separately from the unknown-authority refusal.
  for (const ChainCase& c : chainCases) {
    const auto leaf = pki::MakeSigner(strangerCa, c.options);
    auto file = SignedFile::FromBytes(*SignBytes(kContent, leaf.certificatePem, leaf.privateKeyPem, {}));
    ASSERT_TRUE(file) << c.what;
    // The root must be added before buildChain, because the leaf was signed with no chain
    // certificates.
    file->addRootForTesting(strangerCa.certificatePem);
    std::vector<Thumbprint> roots;
    // The current time is passed in, so the expired leaf fails and the server-auth-only leaf fails
    // for lacking the code-signing usage.
    EXPECT_EQ(file->buildChain(0, std::time(nullptr), roots), c.trusted) << c.what;
  }
}

// Signing the same file twice must replace the first signature rather than stack a second one. The
// file must also keep its 0755 mode.
TEST(Trust, ResigningReplacesTheSignature) {
  char path[] = "/tmp/trust-sign-XXXXXX";
  const int fd = ::mkstemp(path);
  (void)!::write(fd, kContent.data(), kContent.size());
  ::fchmod(fd, 0755);
  ::close(fd);
  const auto build = pki::BuildCodeSigner();
  ASSERT_TRUE(SignFile(path, build.certificatePem, build.privateKeyPem, {pki::BuildAuthorityPem()}));
  ASSERT_TRUE(SignFile(path, build.certificatePem, build.privateKeyPem, {pki::BuildAuthorityPem()}));
  const int rfd = ::open(path, O_RDONLY);
  // The file is verified through a fresh read-only descriptor, after both signings have finished.
  EXPECT_EQ(VerifyFileTrust(rfd), 0u);
  auto file = SignedFile::Read(rfd);
  ::close(rfd);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content(), kContent) << "one signature, over the original bytes";
  EXPECT_EQ(::access(path, X_OK), 0) << "the file keeps its mode";
  ::unlink(path);
}

}  // namespace
