#include "update/offer_signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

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

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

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

}  // namespace

std::string signedText(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest) {
  std::string text = "qalvero-update\n";
  text.append(platform).append("\n").append(version).append("\n");
  text.append(std::to_string(size)).append("\n").append(digest);
  return text;
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("not Base64");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = sextet(text[i]);
    if (v < 0) return fail("not Base64");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over by padding must be zero, or two texts would decode to
  // the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("not Base64");
  return out;
}

namespace {

Status check(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest,
             std::string_view signatureBase64, std::string_view publicKeyPem) {
  if (signatureBase64.empty()) return fail("no signature");
  auto der = unbase64(signatureBase64);
  if (!der) return fail("signature is not Base64");
  auto key = readPublicKey(publicKeyPem);
  if (!key) return fail("update key is not a P-256 public key");
  const std::string text = signedText(platform, version, size, digest);
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail("signature check unavailable");
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (ok != 1) return fail("signature does not match");
  return {};
}

}  // namespace

Status verify(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest,
              std::string_view signatureBase64, std::string_view publicKeyPem) {
  auto result = check(platform, version, size, digest, signatureBase64, publicKeyPem);
  // A refused key or signature leaves reasons in this thread's OpenSSL error
  // queue, where the HTTP client's TLS would later read them as its own.
  ERR_clear_error();
  return result;
}

}  // namespace qa::offer
