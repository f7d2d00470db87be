// The offer signature checked with BCrypt. BCrypt reads neither PEM nor DER:
// the key goes in as its public point and the signature as r and s, both
// taken out by the portable readers of offer_signature.cpp.

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "update/offer_signature.hpp"
#include "update/offer_verify.hpp"

namespace qa::offer {

namespace {

struct Algorithm {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~Algorithm() {
    if (h != nullptr) ::BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h != nullptr) ::BCryptDestroyKey(h);
  }
};
struct Hash {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Hash() {
    if (h != nullptr) ::BCryptDestroyHash(h);
  }
};

bool sha256(std::string_view text, UCHAR (&out)[32]) {
  Algorithm alg;
  if (::BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return false;
  Hash hash;
  if (::BCryptCreateHash(alg.h, &hash.h, nullptr, 0, nullptr, 0, 0) < 0) return false;
  std::vector<UCHAR> bytes(text.begin(), text.end());
  if (::BCryptHashData(hash.h, bytes.data(), static_cast<ULONG>(bytes.size()), 0) < 0) return false;
  return ::BCryptFinishHash(hash.h, out, sizeof out, 0) >= 0;
}

}  // namespace

Status systemVerify(std::string_view text, std::string_view derSignature, std::string_view publicKeyPem) {
  auto point = p256PublicPoint(publicKeyPem);
  if (!point) return fail(point.error());
  auto raw = p256RawSignature(derSignature);
  if (!raw) return fail(raw.error());

  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + point->size());
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point->data(), point->size());

  Algorithm ecdsa;
  if (::BCryptOpenAlgorithmProvider(&ecdsa.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
    return fail("signature check unavailable");
  }
  Key key;
  if (::BCryptImportKeyPair(ecdsa.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.h, blob.data(),
                            static_cast<ULONG>(blob.size()), 0) < 0) {
    // A point that is not on the curve.
    return fail("update key is not a P-256 public key");
  }
  UCHAR digest[32];
  if (!sha256(text, digest)) return fail("signature check unavailable");
  std::vector<UCHAR> signature(raw->begin(), raw->end());
  const NTSTATUS rc = ::BCryptVerifySignature(key.h, nullptr, digest, sizeof digest, signature.data(),
                                              static_cast<ULONG>(signature.size()), 0);
  if (rc < 0) return fail("signature does not match");
  return {};
}

}  // namespace qa::offer
