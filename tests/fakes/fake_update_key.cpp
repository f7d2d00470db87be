#include "fakes/fake_update_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "update/offer_signature.hpp"

namespace qa::fakes {

namespace {

constexpr const char* kPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg6A8qInmSKvhK0uL/\n"
    "JYn6DDhYFITPNFYEjdEsbo7eZAmhRANCAAQI++ddb5R0mgvfMXSj64Dw3swa6h0g\n"
    "leiuHJpaEMaOlX1QzrgN9wO6oG4jXIdZ9y+9aMqUvcL3olcozSfn3Poy\n"
    "-----END PRIVATE KEY-----\n";

constexpr const char* kPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAECPvnXW+UdJoL3zF0o+uA8N7MGuod\n"
    "IJXorhyaWhDGjpV9UM64DfcDuqBuI1yHWfcvvWjKlL3C96JXKM0n59z6Mg==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

std::string updatePublicKeyPem() { return kPublicPem; }

std::string updateKeyId() { return offer::keyId(kPublicPem).value_or(""); }

std::string signWithUpdateKey(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kPrivatePem, -1), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return {};
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return {};
  }
  der.resize(len);
  return offer::base64(der);
}

std::string signUpdate(const std::string& platform, const std::string& version, std::int64_t size,
                       const std::string& sha256) {
  return signWithUpdateKey(offer::signedText(platform, version, size, sha256));
}

}  // namespace qa::fakes
