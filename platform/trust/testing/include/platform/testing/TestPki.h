// Test support: certificate authorities and code-signing certificates made at test time, and the build's own
// signer (from the build tree). Never used by the programs.
#pragma once
#include <string>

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

}  // namespace plat::trust::testing
