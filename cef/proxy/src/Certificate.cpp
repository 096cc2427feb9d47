// Self-signed certificates for the proxy's TLS ends, made with OpenSSL at run time.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cef/proxy/ResourceProxy.h"

namespace lumeris::proxy {
namespace {
// Copies the whole contents of a memory BIO into a string; a BIO that holds nothing gives an empty
// string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

std::optional<GeneratedCertificate> GenerateCertificate(const std::vector<std::string>& dnsNames) {
  // Without a name there is nothing to put in the subject's CN or in the alternative names.
  if (dnsNames.empty()) return std::nullopt;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::nullopt;
  X509* cert = X509_new();
  std::optional<GeneratedCertificate> result;
  std::string san;
  // Joins the names into one extension value, e.g. {"a.test", "b.test"} gives
  // "DNS:a.test,DNS:b.test".
  for (const auto& name : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  // Runs once: any failing step breaks out to the shared frees below, leaving result empty.
  do {
    if (cert == nullptr) break;
    // Version value 2 means X.509 v3, which allows extensions such as subjectAltName.
    X509_set_version(cert, 2);
    BIGNUM* bn = BN_new();
    if (bn == nullptr || BN_rand(bn, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      BN_free(bn);
      break;
    }
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // The certificate is valid from one hour before now until 30 days (2,592,000 seconds) after
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(dnsNames.front().c_str()), -1, -1, 0);
    // Issuer equals subject, and the signature below uses the certificate's own key, so the
    // certificate is self-signed.
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (ext == nullptr) break;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (X509_sign(cert, key, EVP_sha256()) == 0) break;
    BIO* certBio = BIO_new(BIO_s_mem());
    BIO* keyBio = BIO_new(BIO_s_mem());
    if (certBio && keyBio && PEM_write_bio_X509(certBio, cert) == 1 &&
        PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      // Only reached when both PEM writes succeed, so result holds either both texts or nothing.
      result = GeneratedCertificate{BioText(certBio), BioText(keyBio)};
    }
    BIO_free(certBio);
    BIO_free(keyBio);
  } while (false);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace lumeris::proxy
