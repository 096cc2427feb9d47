// Appended CMS signatures: reading, chain building to the compiled-in roots, content checks and signing.
#include "platform/Trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/BuildTrust.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace plat::trust {
namespace {

// HRESULT values that VerifyFileTrust returns for each failure class.
constexpr std::uint32_t TRUST_E_NOSIGNATURE = 0x800B0100u;
constexpr std::uint32_t TRUST_E_BAD_DIGEST = 0x80096010u;
constexpr std::uint32_t CERT_E_EXPIRED = 0x800B0101u;
constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109u;
constexpr std::uint32_t TRUST_E_FAIL = 0x800B010Bu;

// Parses the first PEM certificate in pem; null when the memory BIO or the parse fails, and the
// caller frees the result with X509_free.
X509* CertFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

// Parses an unencrypted PEM private key of any supported type; null on failure, freed by the
// caller with EVP_PKEY_free.
EVP_PKEY* KeyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return key;
}

// SHA-1 over the certificate's DER; if the digest fails, the all-zero array comes back.
Thumbprint Sha1Of(X509* cert) {
  Thumbprint t{};
  unsigned int len = 0;
  X509_digest(cert, EVP_sha1(), t.data(), &len);
  return t;
}

// Splits bytes into signed content and signature DER; false when there is no well-formed trailer.
bool Split(std::string_view bytes, std::string_view& content, std::string_view& der) {
  // The trailer is the last 16 bytes: bytes 0-7 hold the DER length little-endian, bytes 8-15 the
  // magic.
  if (bytes.size() < kTrailerSize) return false;
  const char* trailer = bytes.data() + bytes.size() - kTrailerSize;
  if (std::memcmp(trailer + 8, kTrailerMagic, 8) != 0) return false;
  std::uint64_t length = 0;
  // trailer[7] is read first so it ends up most significant; for example bytes 34 12 00 00 00 00
  // 00 00 give 0x1234.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(trailer[i]);
  // A zero length, or one longer than everything before the trailer, is refused so contentSize
  // cannot underflow; for example 1000 bytes with length 200 give 784 bytes of content and the DER
  // at 784..983.
  if (length == 0 || length > bytes.size() - kTrailerSize) return false;
  const std::size_t contentSize = bytes.size() - kTrailerSize - static_cast<std::size_t>(length);
  content = bytes.substr(0, contentSize);
  der = bytes.substr(contentSize, static_cast<std::size_t>(length));
  return true;
}

}  // namespace

// Owns the decoded message and the certificates taken from it, freed in the destructor; extraRoots
// holds certificates added by addRootForTesting.
struct SignedFile::Impl {
  CMS_ContentInfo* cms = nullptr;
  // Certificates carried in the message, searched for signer certificates and offered as untrusted
  // intermediates when chains are built.
  STACK_OF(X509)* certs = nullptr;
  std::vector<X509*> extraRoots;
  ~Impl() {
    CMS_ContentInfo_free(cms);
    sk_X509_pop_free(certs, X509_free);
    for (X509* r : extraRoots) X509_free(r);
  }
  // The i-th SignerInfo, owned by cms, or null when i is out of range.
  CMS_SignerInfo* signer(std::size_t i) const {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (!infos || i >= static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos))) return nullptr;
    return sk_CMS_SignerInfo_value(infos, static_cast<int>(i));
  }
  // Finds the carried certificate matching the signer's identifier; null when the message does not
  // carry it.
  X509* signerCert(std::size_t i) const {
    CMS_SignerInfo* si = signer(i);
    if (!si || !certs) return nullptr;
    for (int k = 0; k < sk_X509_num(certs); ++k) {
      X509* c = sk_X509_value(certs, k);
      if (CMS_SignerInfo_cert_cmp(si, c) == 0) return c;
    }
    return nullptr;
  }
  // 0 and the chain's roots on success; otherwise an X509_V_ERR code (or -1).
  int chain(std::size_t i, std::time_t at, std::vector<Thumbprint>& roots) const {
    X509* leaf = signerCert(i);
    if (!leaf) return -1;
    // A fresh store on each call, holding the compiled-in root and any test roots; add_cert takes
    // its own reference, so root can be freed at once.
    X509_STORE* store = X509_STORE_new();
    const unsigned char* p = build::kRootCertificateDer;
    X509* root = d2i_X509(nullptr, &p, static_cast<long>(sizeof build::kRootCertificateDer));
    if (root) {
      X509_STORE_add_cert(store, root);
      X509_free(root);
    }
    for (X509* r : extraRoots) X509_STORE_add_cert(store, r);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    int result = -1;
    // certs serves as the untrusted set, so intermediates carried in the message can link the leaf
    // to a root.
    if (store && ctx && X509_STORE_CTX_init(ctx, store, leaf, certs) == 1) {
      // Validity periods are judged at the given time rather than the current one.
      X509_STORE_CTX_set_time(ctx, 0, at);
      if (X509_verify_cert(ctx) == 1) {
        // The signer must be meant for code signing.
        const bool codeSigning = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) &&
                                 (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN);
        if (codeSigning) {
          STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
          // The last certificate of the built chain is the anchor; its thumbprint is appended, so
          // roots grows across calls instead of being cleared.
          roots.push_back(Sha1Of(sk_X509_value(built, sk_X509_num(built) - 1)));
          result = 0;
        } else {
          result = X509_V_ERR_INVALID_PURPOSE;
        }
      } else {
        // The verifier's own error, for example an expired certificate or a missing issuer, is
        // what VerifyFileTrust maps.
        result = X509_STORE_CTX_get_error(ctx);
      }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return result;
  }
};

// Holds the whole file in memory; null when it cannot be read or carries no well-formed signature.
std::unique_ptr<SignedFile> SignedFile::Read(int fd) {
  auto bytes = plat::ReadWholeFile(fd);
  if (!bytes) return nullptr;
  return FromBytes(std::move(*bytes));
}

std::unique_ptr<SignedFile> SignedFile::FromBytes(std::string bytes) {
  auto f = FromView(bytes);
  if (!f) return nullptr;
  // The message was decoded into objects of its own; the content is kept here.
  const std::size_t contentSize = f->content_.size();
  // Moving a string can move short-string data, so content_ is rebuilt from owned_ with the same
  // length instead of being kept.
  f->owned_ = std::move(bytes);
  f->content_ = std::string_view(f->owned_).substr(0, contentSize);
  return f;
}

std::unique_ptr<SignedFile> SignedFile::FromView(std::string_view bytes) {
  std::string_view content;
  std::string_view der;
  if (!Split(bytes, content, der)) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!cms) return nullptr;
  // Only a SignedData message whose DER fills the whole signature region is accepted; bytes left
  // after it make the file count as unsigned.
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    CMS_ContentInfo_free(cms);
    return nullptr;
  }
  std::unique_ptr<SignedFile> f(new SignedFile());
  f->impl_ = std::make_unique<Impl>();
  f->impl_->cms = cms;
  // Own references to the certificates, so certs can be freed apart from cms.
  f->impl_->certs = CMS_get1_certs(cms);
  f->content_ = content;
  return f;
}

SignedFile::~SignedFile() = default;

// Zero when the message has no signer list.
std::size_t SignedFile::signerCount() const {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(impl_->cms);
  return infos ? static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos)) : 0;
}

std::string SignedFile::signerSerialHex(std::size_t index) const {
  CMS_SignerInfo* si = impl_->signer(index);
  if (!si) return std::string();
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  // A signer identified by key id has no serial and gets an empty string.
  if (CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial) != 1 || serial == nullptr) return std::string();
  // The content octets of the DER integer, as the certificate holds them: a leading 00 that keeps a value with
  // its high bit set positive stays.
  unsigned char* der = nullptr;
  // The full tag-length-value encoding is produced; an integer with at least one content byte is
  // more than two bytes long.
  const int derSize = i2d_ASN1_INTEGER(serial, &der);
  std::string out;
  if (derSize > 2) {
    const unsigned char* p = der;
    long length = 0;
    int tag = 0;
    int cls = 0;
    // ASN1_get_object leaves p at the content bytes and flags an error with bit 0x80; for example
    // serial 0x80 is encoded 02 02 00 80 and gives "0080".
    if ((ASN1_get_object(&p, &length, &tag, &cls, derSize) & 0x80) == 0 && tag == V_ASN1_INTEGER) {
      static const char kHex[] = "0123456789ABCDEF";
      for (long i = 0; i < length; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
      }
    }
  }
  OPENSSL_free(der);
  return out;
}

std::wstring SignedFile::signerDisplayName(std::size_t index) const {
  X509* cert = impl_->signerCert(index);
  if (!cert) return std::wstring();
  X509_NAME* subject = X509_get_subject_name(cert);
  // Only the first common-name entry is used; a subject without one gives an empty name.
  const int pos = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (pos < 0) return std::wstring();
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the entry holds and returns the byte count, negative on failure.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos)));
  std::wstring name;
  if (n > 0) name = Utf8ToWideLossy(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
  OPENSSL_free(utf8);
  return name;
}

bool SignedFile::buildChain(std::size_t index, std::time_t at, std::vector<Thumbprint>& roots) const {
  return impl_->chain(index, at, roots) == 0;
}

std::optional<Thumbprint> SignedFile::signerThumbprint(std::size_t index) const {
  X509* cert = impl_->signerCert(index);
  if (!cert) return std::nullopt;
  return Sha1Of(cert);
}

// CMS_verify checks the signatures in the message over content_; index only has to name an
// existing signer.
bool SignedFile::verifyContent(std::size_t index) const {
  if (!impl_->signer(index)) return false;
  BIO* data = BIO_new_mem_buf(content_.data(), static_cast<int>(content_.size()));
  // NO_SIGNER_CERT_VERIFY leaves certificates to chain(); BINARY stops text translation so the
  // digest covers the bytes as stored.
  const int ok = CMS_verify(impl_->cms, nullptr, nullptr, data, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  BIO_free(data);
  return ok == 1;
}

// A PEM that does not parse is ignored without notice.
void SignedFile::addRootForTesting(const std::string& rootPem) {
  if (X509* r = CertFromPem(rootPem)) impl_->extraRoots.push_back(r);
}

// Checks run in order: a signature at all, then the content digest, then each signer's chain; the
// first signer whose chain succeeds makes the file trusted.
std::uint32_t VerifyFileTrust(int fd) {
  auto file = SignedFile::Read(fd);
  if (!file || file->signerCount() == 0) return TRUST_E_NOSIGNATURE;
  if (!file->verifyContent(0)) return TRUST_E_BAD_DIGEST;
  // Only the first failing signer's error decides the code returned.
  int firstError = -1;
  for (std::size_t i = 0; i < file->signerCount(); ++i) {
    std::vector<Thumbprint> roots;
    // Friendship gives the raw X509 error code, which buildChain reduces to a bool.
    const int e = file->impl_->chain(i, std::time(nullptr), roots);
    if (e == 0) return 0;
    if (firstError == -1) firstError = e;
  }
  switch (firstError) {
    // A certificate not yet valid is also reported as expired.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_E_UNTRUSTEDROOT;
    default:
      return TRUST_E_FAIL;
  }
}

// Input without a well-formed trailer comes back unchanged.
std::string UnsignedContent(const std::string& bytes) {
  std::string_view content;
  std::string_view der;
  return Split(bytes, content, der) ? std::string(content) : bytes;
}

// Returns content, a detached SignedData over it, then the trailer; nullopt when the certificate,
// key or signing fails, and chain PEMs that do not parse are skipped.
std::optional<std::string> SignBytes(const std::string& content, const std::string& certPem, const std::string& keyPem,
                                     const std::vector<std::string>& chainPems) {
  X509* cert = CertFromPem(certPem);
  EVP_PKEY* key = KeyFromPem(keyPem);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& pem : chainPems)
    if (X509* c = CertFromPem(pem)) sk_X509_push(chain, c);
  std::optional<std::string> out;
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // DETACHED keeps the content out of the message; BINARY keeps the bytes exact so verifyContent's
  // digest matches.
  CMS_ContentInfo* cms = (cert && key && data)
                             ? CMS_sign(cert, key, chain, data, CMS_DETACHED | CMS_BINARY)
                             : nullptr;
  if (cms) {
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    if (n > 0) {
      std::string result = content;
      result.append(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
      std::uint64_t length = static_cast<std::uint64_t>(n);
      // Writes the length little-endian, the inverse of Split; for example n = 0x1234 writes 34 12
      // and six zero bytes.
      for (int i = 0; i < 8; ++i) result.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
      result.append(kTrailerMagic, 8);
      out = std::move(result);
    }
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
  }
  BIO_free(data);
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
  X509_free(cert);
  return out;
}

std::optional<std::string> SignBytesWithSigners(const std::string& content, const std::vector<SignerKey>& signers,
                                                const std::vector<std::string>& chainPems) {
  // No signers means nothing to sign; one signer goes through SignBytes.
  if (signers.empty()) return std::nullopt;
  if (signers.size() == 1) return SignBytes(content, signers[0].certificatePem, signers[0].privateKeyPem, chainPems);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& pem : chainPems)
    if (X509* c = CertFromPem(pem)) sk_X509_push(chain, c);
  std::vector<X509*> certs;
  std::vector<EVP_PKEY*> keys;
  bool ok = true;
  for (const auto& s : signers) {
    certs.push_back(CertFromPem(s.certificatePem));
    keys.push_back(KeyFromPem(s.privateKeyPem));
    // Any certificate or key that fails to parse abandons the message, though every object parsed
    // is still freed below.
    ok = ok && certs.back() && keys.back();
  }
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  // PARTIAL makes an empty SignedData carrying the chain so signers can be added before CMS_final
  // computes the signatures.
  CMS_ContentInfo* cms = ok ? CMS_sign(nullptr, nullptr, chain, nullptr, flags) : nullptr;
  for (std::size_t i = 0; cms && i < signers.size(); ++i)
    if (!CMS_add1_signer(cms, certs[i], keys[i], EVP_sha256(), 0)) ok = false;
  std::optional<std::string> out;
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // CMS_final streams the content through the signers and completes their signatures.
  if (cms && ok && data && CMS_final(cms, data, nullptr, CMS_DETACHED | CMS_BINARY) == 1) {
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    if (n > 0) {
      std::string result = content;
      result.append(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
      const auto length = static_cast<std::uint64_t>(n);
      for (int i = 0; i < 8; ++i) result.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
      result.append(kTrailerMagic, 8);
      out = std::move(result);
    }
    OPENSSL_free(der);
  }
  BIO_free(data);
  CMS_ContentInfo_free(cms);
  for (X509* c : certs) X509_free(c);
  for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
  sk_X509_pop_free(chain, X509_free);
  return out;
}

bool SignFile(const std::string& path, const std::string& certPem, const std::string& keyPem,
              const std::vector<std::string>& chainPems) {
  // Reads the file, strips any old signature and signs the rest, so signing twice replaces rather
  // than stacks.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // st is kept so the old permission bits can be set on the written file.
  auto bytes = ::fstat(fd, &st) == 0 ? plat::ReadWholeFile(fd) : std::nullopt;
  ::close(fd);
  if (!bytes) return false;
  auto signedBytes = SignBytes(UnsignedContent(*bytes), certPem, keyPem, chainPems);
  if (!signedBytes) return false;
  // After a successful write the old permission bits are applied; the chmod result is not checked.
  if (!WriteFileAtomically(path, signedBytes->data(), signedBytes->size())) return false;
  ::chmod(path.c_str(), st.st_mode & 07777);
  return true;
}

// Copies the thumbprint fixed at build time rather than hashing kRootCertificateDer.
Thumbprint BuildRootThumbprint() {
  Thumbprint t{};
  std::memcpy(t.data(), build::kRootThumbprint, t.size());
  return t;
}

}  // namespace plat::trust
