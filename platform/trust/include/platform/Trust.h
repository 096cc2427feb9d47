// Code trust (what Authenticode, the certificate chain engine and WinVerifyTrust give on Windows).
// Our shared libraries carry a signature appended to the file: a DER CMS SignedData, detached, over every
// byte before it, followed by a 16-byte trailer (the DER's length, little-endian 64-bit, then "LMRSIG01").
// Chains end at roots compiled into the program (the build's certificate authority); nothing at run time
// changes them. There are no timestamps in this version: chains are checked at the current time.
// Safe for concurrent use from several threads.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::trust {

using Thumbprint = std::array<std::uint8_t, 20>;  // SHA-1 of a certificate's DER
std::uint32_t VerifyFileTrust(int fd);

inline constexpr char kTrailerMagic[8] = {'L', 'M', 'R', 'S', 'I', 'G', '0', '1'};
inline constexpr std::size_t kTrailerSize = 16;

// The signature of one file, read once from an open descriptor (what CryptQueryObject gives).
class SignedFile {
 public:
  // Reads the whole file behind fd (from offset 0; fd is left open). Null when the file carries no
  // well-formed signature.
  static std::unique_ptr<SignedFile> Read(int fd);
  // The same for bytes in memory.
  static std::unique_ptr<SignedFile> FromBytes(std::string bytes);
  // The same for bytes the caller keeps unchanged for the object's life (nothing is copied).
  static std::unique_ptr<SignedFile> FromView(std::string_view bytes);
  ~SignedFile();
  SignedFile(const SignedFile&) = delete;
  SignedFile& operator=(const SignedFile&) = delete;

  std::size_t signerCount() const;
  // The signer's serial number as upper-case hexadecimal, most significant byte first: the content bytes of its
  // DER form, so a leading 00 byte is kept.
  std::string signerSerialHex(std::size_t index) const;
  // The signer certificate's display name (its common name); empty when the certificate is not in the message.
  std::wstring signerDisplayName(std::size_t index) const;
  // Builds the signer's chain at the given time to a compiled-in root (or to extraRootsPem in tests), requiring
  // the code-signing usage on the signer's certificate. On success fills the root thumbprints of the chain.
  bool buildChain(std::size_t index, std::time_t at, std::vector<Thumbprint>& roots) const;
  // The SHA-1 thumbprint of the signer's certificate; nullopt when the certificate is not in the message.
  std::optional<Thumbprint> signerThumbprint(std::size_t index) const;
  // Verifies that the signer's signature covers exactly the signed bytes (the file without the signature).
  bool verifyContent(std::size_t index) const;
  // The bytes that were signed.
  std::string_view content() const { return content_; }

  // Tests only: roots accepted in addition to the compiled-in ones, by this object.
  void addRootForTesting(const std::string& rootPem);

 private:
  friend std::uint32_t VerifyFileTrust(int fd);
  SignedFile() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string owned_;          // the bytes, when FromBytes was given them
  std::string_view content_;   // into owned_ or the caller's bytes
};

// Stand-in for WinVerifyTrust on a file: 0 when some signer's signature covers the file and its chain ends at a
// compiled-in root with the code-signing usage at the current time; otherwise TRUST_E_NOSIGNATURE
// (0x800B0100) for an unsigned file, TRUST_E_BAD_DIGEST (0x80096010) for changed content, CERT_E_EXPIRED
// (0x800B0101) for an expired certificate, CERT_E_UNTRUSTEDROOT (0x800B0109) for an unknown root and
// TRUST_E_FAIL (0x800B010B) otherwise.
std::uint32_t VerifyFileTrust(int fd);

// Signing (build and tests only): appends a signature made with certPem/keyPem, carrying chainPems, to the
// file at path, replacing a signature it already had. False on failure (the file is then unchanged).
bool SignFile(const std::string& path, const std::string& certPem, const std::string& keyPem,
              const std::vector<std::string>& chainPems);
// The same for bytes in memory: returns content + signature + trailer.
std::optional<std::string> SignBytes(const std::string& content, const std::string& certPem, const std::string& keyPem,
                                     const std::vector<std::string>& chainPems);
// The same with several signers, in order (the first one's chainPems are carried for all).
struct SignerKey {
  std::string certificatePem;
  std::string privateKeyPem;
};
std::optional<std::string> SignBytesWithSigners(const std::string& content, const std::vector<SignerKey>& signers,
                                                const std::vector<std::string>& chainPems);
// Strips a trailing signature, if any.
std::string UnsignedContent(const std::string& bytes);

// The SHA-1 thumbprint of the compiled-in root.
Thumbprint BuildRootThumbprint();

}  // namespace plat::trust
