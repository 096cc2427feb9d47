// lumeris-codesign: appends (or replaces) a file's code signature, or verifies one as the trusted loader does.
// --help says more.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Trust.h"

namespace {

// Printed to stderr on bad arguments with exit 2, and together with kHelp for --help.
constexpr char kUsage[] =
    "usage: lumeris-codesign --cert CERT.pem --key KEY.pem [--chain CA.pem]... FILE\n"
    "       lumeris-codesign --verify FILE\n"
    "       lumeris-codesign --help\n";

constexpr char kHelp[] =
    "Signs FILE in place: a CMS signature over every byte of the file (without an earlier signature, which is\n"
    "replaced) is appended with a 16-byte trailer. CERT.pem is the signer's certificate, KEY.pem its private\n"
    "key; each --chain adds an intermediate or root certificate to the signature. The build signs its libraries\n"
    "with the certificate authority it generates in build/<preset>/codesign/.\n"
    "--verify checks FILE as the trusted loader does: a signature over the file whose chain ends at the root\n"
    "compiled into this build, with the code-signing usage, at the current time.\n"
    "Nothing else is read or written. Exit code 0 on success (signed; or trusted), 1 on failure (the reason is\n"
    "printed), 2 on bad arguments.\n";

// Why the certificate and key cannot sign, or empty when they can.
std::string KeyProblem(const std::string& certPem, const std::string& keyPem) {
  // Both PEM texts are read from memory buffers; if a BIO cannot be created, its certificate or
  // key stays null and is reported as missing.
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  std::string problem;
  // The checks run in order, so only the first problem is reported; the last one confirms that the
  // key matches the certificate's public key.
  if (!cert) problem = "the certificate file holds no PEM certificate";
  else if (!key) problem = "the key file holds no PEM private key";
  else if (X509_check_private_key(cert, key) != 1) problem = "the private key does not belong to the certificate";
  // The OpenSSL free functions accept null, so cleanup runs the same way whatever parsed.
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(kb);
  BIO_free(cb);
  return problem;
}

// Maps a VerifyFileTrust result to a message; any code not listed gets the generic message, and 0
// is the only success.
std::string TrustText(std::uint32_t result) {
  switch (result) {
    case 0: return "signed and trusted";
    case 0x800B0100: return "not signed";
    case 0x80096010: return "changed after it was signed";
    case 0x800B0101: return "signed with a certificate that has expired";
    case 0x800B0109: return "signed by a certificate authority that this build does not trust";
    default: return "the signature cannot be verified";
  }
}

// Opens the file read-only and close-on-exec, hands the descriptor to VerifyFileTrust and closes
// it before reporting. Success goes to stdout with exit 0, any other result to stderr with exit 1.
int Verify(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "lumeris-codesign: cannot read " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const std::uint32_t result = plat::trust::VerifyFileTrust(fd);
  ::close(fd);
  (result == 0 ? std::cout : std::cerr) << file << ": " << TrustText(result) << "\n";
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string certPath, keyPath, cert, key, file;
  std::vector<std::string> chain;
  // --help and -h count only as the sole argument; with more arguments they reach the parser below
  // and exit 2.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage << "\n" << kHelp;
    return 0;
  }
  // --verify takes exactly one file; with any other count it reaches the signing parser as an
  // unknown option and exits 2.
  if (argc == 3 && std::string(argv[1]) == "--verify") return Verify(argv[2]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option with no value after it falls to the usage branch. A repeated --cert or --key keeps
    // the last one, while each --chain adds a certificate in command-line order.
    if ((a == "--cert" || a == "--key" || a == "--chain") && i + 1 < argc) {
      const std::string path = argv[++i];
      const auto read = plat::ReadWholeFile(path);
      if (!read) {
        std::cerr << "lumeris-codesign: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      const std::string& value = *read;
      if (a == "--cert") {
        cert = value;
        certPath = path;
      } else if (a == "--key") {
        key = value;
        keyPath = path;
      } else {
        chain.push_back(value);
      }
    } else if (file.empty() && !a.empty() && a[0] != '-') {
      // The first non-option argument is the file; a second one fails the file.empty() test and
      // gives the usage error.
      file = a;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // An empty PEM file counts the same as a missing option.
  if (cert.empty() || key.empty() || file.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Checked before the keys are parsed, so a file that cannot be read or written is reported with
  // the system's reason.
  if (::access(file.c_str(), R_OK | W_OK) != 0) {
    std::cerr << "lumeris-codesign: cannot sign " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (const std::string problem = KeyProblem(cert, key); !problem.empty()) {
    std::cerr << "lumeris-codesign: cannot sign " << file << " with " << certPath << " and " << keyPath << ": "
              << problem << "\n";
    return 1;
  }
  // The key and certificate are known to match at this point, so a failure is put down to reading
  // or replacing the file.
  if (!plat::trust::SignFile(file, cert, key, chain)) {
    std::cerr << "lumeris-codesign: signing " << file << " failed (the file could not be read or replaced)\n";
    return 1;
  }
  return 0;
}
