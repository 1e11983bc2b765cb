#include "velmora_test/servers/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace velmora_test::servers {

namespace {

struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

Issued issue(const char* cn, const char* san, const Issued* issuer, long from_days, long to_days, bool ca,
             long serial) {
  Issued out;
  out.key = new_key();
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), to_days * 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  if (ca) {
    add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(out.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (san) add_ext(out.cert, issuer_cert, NID_subject_alt_name, san);
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  return out;
}

PemPair pem(const Issued& i) {
  PemPair out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, i.cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  out.cert.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, i.key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void release(Issued& i) {
  X509_free(i.cert);
  EVP_PKEY_free(i.key);
}

TestPki make() {
  TestPki pki;
  Issued ca = issue("Velmora Test CA", nullptr, nullptr, -1, 3650, true, 1);
  Issued leaf = issue("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", &ca, -1, 3650, false, 2);
  Issued wrong = issue("elsewhere.test", "DNS:elsewhere.test", &ca, -1, 3650, false, 3);
  Issued expired = issue("localhost", "DNS:localhost,IP:127.0.0.1", &ca, -30, -1, false, 4);
  Issued other = issue("Untrusted Test CA", nullptr, nullptr, -1, 3650, true, 5);
  Issued untrusted = issue("localhost", "DNS:localhost,IP:127.0.0.1", &other, -1, 3650, false, 6);
  pki.ca = pem(ca);
  pki.leaf = pem(leaf);
  pki.wrong_name = pem(wrong);
  pki.expired = pem(expired);
  pki.other_ca = pem(other);
  pki.untrusted = pem(untrusted);
  for (Issued* i : {&ca, &leaf, &wrong, &expired, &other, &untrusted}) release(*i);
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  static const TestPki pki = make();
  return pki;
}

}  // namespace velmora_test::servers
