// Test support: certificate authorities and code-signing certificates made at test time, and the build's own
// signer (from the build tree). Never used by the programs.
#pragma once
#include <string>
#include <vector>

namespace plat::trust::testing {

struct KeyPair {
  std::string certificatePem;
  std::string privateKeyPem;
};

struct CertificateOptions {
  std::string commonName = "Test Signer";
  bool codeSigning = true;     // extended key usage codeSigning (else serverAuth)
  long notBeforeSeconds = -3600;  // relative to now
  long notAfterSeconds = 86400L * 365;
  long serial = 0;             // 0: random
};

KeyPair MakeAuthority(const std::string& commonName);
KeyPair MakeSigner(const KeyPair& authority, const CertificateOptions& options);
// The build's code-signing certificate and key, and its authority's certificate.
KeyPair BuildCodeSigner();
KeyPair BuildListSigner();
std::string BuildAuthorityPem();
// The build's authority with its key, to make signers that chain to the compiled-in root.
KeyPair BuildAuthority();

// A file's bytes (empty when it cannot be read), and bytes written over a file.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// Signing for tests; each throws std::runtime_error when signing fails.
// Content signed by the given signer, carrying the given chain certificates.
std::string SignedWith(const std::string& content, const KeyPair& signer, const std::vector<std::string>& chainPems);
// Content signed by a new certificate of the given options under the build's authority.
std::string SignedByBuild(const std::string& content, const CertificateOptions& options);
// Content signed with the build's own code-signing certificate.
std::string SignedAsBuild(const std::string& content);

// Unsigned content signed the build's way and the ways a trust check refuses or may refuse. Each signer but the
// build's own and the other name's carries the build's signer name, so only the one thing named differs.
struct SignedVariants {
  std::string content;           // the unsigned content
  std::string asBuild;           // the build's code-signing certificate
  std::string flipped;           // asBuild with one byte in the middle of the content flipped
  std::string unknownAuthority;  // under a root of its own ("Stranger Root")
  std::string otherName;         // under the build's root, by "Someone Else"
  std::string sameName;          // under the build's root, another certificate than the build's
  std::string expired;           // under the build's root, expired a day ago
  std::string notForCode;        // under the build's root, without the code-signing usage
};
SignedVariants MakeSignedVariants(const std::string& content);

}  // namespace plat::trust::testing
