/*
 * Builds a self-signed P-256 certificate for the loopback addresses and returns it with its
 * private key as PEM text. The key comes first, then the fields and extensions, and the signature
 * last, because it covers what the certificate holds at that moment. Both are then written to
 * memory BIOs and copied out as strings.
 */
#include "kestrove/testserver/certificate.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrove::testserver {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCert {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Copies the bytes, because the pointer belongs to the BIO and ends with it. An empty BIO counts
// as a failure.
std::optional<std::string> drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a duplicate, so the extension is freed here whether or not it was added.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

std::optional<TestCertificate> make_loopback_certificate() {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, FreeCert> cert(X509_new());
  if (!key || !cert) return std::nullopt;
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts an hour back, so that a clock running slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kestrove loopback"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost")) {
    return std::nullopt;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::nullopt;

  std::unique_ptr<BIO, FreeBio> cert_out(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, FreeBio> key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out) return std::nullopt;
  if (PEM_write_bio_X509(cert_out.get(), cert.get()) != 1) return std::nullopt;
  // No cipher and no passphrase: the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  auto cert_pem = drain(cert_out.get());
  auto key_pem = drain(key_out.get());
  if (!cert_pem || !key_pem) return std::nullopt;
  return TestCertificate{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace kestrove::testserver
