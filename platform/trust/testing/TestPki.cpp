// Certificates for tests, made with OpenSSL.
#include "platform/testing/TestPki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/BuildTrust.h"
#include "platform/Text.h"
#include "platform/Trust.h"

namespace plat::trust::testing {
namespace {

// PEM text of cert via a memory BIO; the bytes belong to the BIO, so they are copied into s before
// it is freed.
std::string Pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Writes the key unencrypted, as no cipher or password is given.
std::string Pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Adds one extension parsed from its config-style text; the context gives issuer and subject so
// the value can refer to them.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a fresh P-256 key and a certificate for it, self-signed when issuerCert and issuerKey are
// null, otherwise issued by them.
KeyPair Make(const std::string& cn, X509* issuerCert, EVP_PKEY* issuerKey, bool ca, const CertificateOptions& o) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // A nonzero o.serial is used as is; otherwise a random 64-bit serial with its top bit set, so
  // its DER carries a leading 00 byte.
  if (o.serial != 0) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), o.serial);
  } else {
    BIGNUM* bn = BN_new();
    BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
  }
  // Offsets are seconds from now; negative values move the window into the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), o.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfterSeconds);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-signed certificate the issuer name is its own subject, which is why the common name
  // is set first.
  X509* issuer = issuerCert ? issuerCert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  // Authorities get CA constraints and certificate signing; leaves get either the code-signing or
  // the server-auth extended usage that chain() tests.
  if (ca) {
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, issuer, NID_ext_key_usage, o.codeSigning ? "codeSigning" : "serverAuth");
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  KeyPair kp{Pem(cert), Pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return kp;
}

// Text-mode read; a missing file gives an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

KeyPair MakeAuthority(const std::string& commonName) {
  CertificateOptions o;
  // Valid for 3650 days from now.
  o.notAfterSeconds = 86400L * 3650;
  return Make(commonName, nullptr, nullptr, true, o);
}

KeyPair MakeSigner(const KeyPair& authority, const CertificateOptions& options) {
  // A length of -1 makes the BIO measure the NUL-terminated PEM text.
  BIO* cb = BIO_new_mem_buf(authority.certificatePem.data(), -1);
  BIO* kb = BIO_new_mem_buf(authority.privateKeyPem.data(), -1);
  X509* caCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* caKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  KeyPair kp = Make(options.commonName, caCert, caKey, false, options);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  BIO_free(cb);
  BIO_free(kb);
  return kp;
}

// Reads the certificate and key from the build's signing folder.
KeyPair BuildCodeSigner() {
  return {ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/codesign.pem"),
          ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/codesign.key")};
}

KeyPair BuildListSigner() {
  return {ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/listsign.pem"),
          ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/listsign.key")};
}

KeyPair BuildAuthority() {
  return {ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/ca.pem"), ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/ca.key")};
}

std::string BuildAuthorityPem() { return ReadFile(std::string(LUMERIS_SIGNING_DIR) + "/ca.pem"); }

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string SignedWith(const std::string& content, const KeyPair& signer, const std::vector<std::string>& chainPems) {
  auto bytes = SignBytes(content, signer.certificatePem, signer.privateKeyPem, chainPems);
  if (!bytes) throw std::runtime_error("signing test content failed");
  return *bytes;
}

std::string SignedByBuild(const std::string& content, const CertificateOptions& options) {
  return SignedWith(content, MakeSigner(BuildAuthority(), options), {BuildAuthorityPem()});
}

std::string SignedAsBuild(const std::string& content) {
  return SignedWith(content, BuildCodeSigner(), {BuildAuthorityPem()});
}

// Builds one input per trust case from the same content, so each case differs from asBuild in one
// respect.
SignedVariants MakeSignedVariants(const std::string& content) {
  if (content.empty()) throw std::invalid_argument("no content to sign");
  SignedVariants v;
  v.content = content;
  v.asBuild = SignedAsBuild(content);
  v.flipped = v.asBuild;
  // Flipping one bit in the middle of the content leaves the signature intact but changes the
  // digest; content must be non-empty so the index falls inside it.
  v.flipped[content.size() / 2] ^= 0x01;

  CertificateOptions buildName;
  // The build signer's common name, so the variants differ by issuer, validity or usage rather
  // than by name.
  buildName.commonName = plat::WideToUtf8Lossy(build::kCodeSigningName);
  const KeyPair stranger = MakeAuthority("Stranger Root");
  // Same name but issued by an unrelated root, which the message itself carries.
  v.unknownAuthority = SignedWith(content, MakeSigner(stranger, buildName), {stranger.certificatePem});

  CertificateOptions otherName;
  otherName.commonName = "Someone Else";
  v.otherName = SignedByBuild(content, otherName);
  v.sameName = SignedByBuild(content, buildName);

  CertificateOptions expired = buildName;
  // notBefore 30 days ago and notAfter one day ago, so the certificate is already expired.
  expired.notBeforeSeconds = -86400L * 30;
  expired.notAfterSeconds = -86400L;
  v.expired = SignedByBuild(content, expired);

  CertificateOptions notForCode = buildName;
  // serverAuth instead of codeSigning.
  notForCode.codeSigning = false;
  v.notForCode = SignedByBuild(content, notForCode);
  return v;
}

}  // namespace plat::trust::testing
