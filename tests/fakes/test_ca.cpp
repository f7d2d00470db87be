// A throw-away certificate authority for one https run of the fakes, so the
// program's TLS verification is exercised for real (through caFile) instead
// of being switched off.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/fake_internal.hpp"

namespace qa::fakes {
namespace {

// One overload per OpenSSL type, so every unique_ptr here frees its object with the matching
// function, also when check throws halfway through.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Callers pass a comparison with the exact success value, because OpenSSL calls differ:
// constructors return a pointer, most setters 1, and X509_sign the signature's length.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The value is resolved against both certificates: "hash" is computed from the public key of cert,
// and "keyid:always" copies the issuer's subject key identifier, which must therefore be added
// first. X509_add_ext stores a copy, so ext is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// The result has no issuer and no signature yet; the caller sets the issuer, adds the extensions
// and signs last.
Cert newCert(EVP_PKEY* key, const char* commonName) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[4];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  unsigned long value = 0;
  for (unsigned char b : serial) value = (value << 8) | b;
  // The mask keeps the number positive even where long has 32 bits, and the low bit keeps it from
  // being zero: bytes ff 00 00 00 become 0x7f000001.
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>((value & 0x7fffffffUL) | 1UL)) == 1,
        "serial");
  // Starting an hour back tolerates a verifier whose clock runs slightly behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30) != nullptr, "validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "name");
  return cert;
}

std::string pem(auto write, auto* object) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "buffer");
  check(write(bio.get(), object) == 1, "PEM");
  // The pending count is the full length of the text, so a single read empties the buffer.
  std::string out(static_cast<std::size_t>(BIO_ctrl_pending(bio.get())), '\0');
  check(BIO_read(bio.get(), out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()), "PEM read");
  return out;
}

}  // namespace

TestCertificates makeTestCertificates() {
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "Qalvero Ads test CA");
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The signature covers everything set above, so any change to the certificate belongs before
  // this line.
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), "localhost");
  // Verifiers find the CA by this name, so it must equal the CA's subject.
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // An address in a URL is matched against IP entries and a host name against DNS entries, so both
  // forms are listed.
  addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

  TestCertificates out;
  out.caPem = pem([](BIO* b, X509* x) { return PEM_write_bio_X509(b, x); }, ca.get());
  out.serverCertPem = pem([](BIO* b, X509* x) { return PEM_write_bio_X509(b, x); }, server.get());
  // Without a cipher or password the key is written unencrypted. The CA's own key is not returned
  // and is freed on leaving.
  out.serverKeyPem =
      pem([](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); },
          serverKey.get());
  return out;
}

}  // namespace qa::fakes
