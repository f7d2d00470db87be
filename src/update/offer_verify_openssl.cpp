// The offer signature checked with OpenSSL.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "update/offer_verify.hpp"

namespace qa::offer {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Only a P-256 key is a release key: anything else in the setting is a
// mistake that must not quietly accept some other kind of signature.
std::unique_ptr<EVP_PKEY, KeyFree> readPublicKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1) return nullptr;
  if (std::string_view(group, len) != "prime256v1") return nullptr;
  return key;
}

Status check(std::string_view text, std::string_view der, std::string_view publicKeyPem) {
  auto key = readPublicKey(publicKeyPem);
  if (!key) return fail("update key is not a P-256 public key");
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail("signature check unavailable");
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (ok != 1) return fail("signature does not match");
  return {};
}

}  // namespace

Status systemVerify(std::string_view text, std::string_view derSignature, std::string_view publicKeyPem) {
  auto result = check(text, derSignature, publicKeyPem);
  // A refused key or signature leaves reasons in this thread's OpenSSL error
  // queue, where the HTTP client's TLS would later read them as its own.
  ERR_clear_error();
  return result;
}

}  // namespace qa::offer
