/*
 * Makes the release key pair, signs offers and endorses a newer key, using OpenSSL for the
 * cryptography. Signing and endorsing read the private key from its PEM file on each call, and
 * readPrivateKey turns away anything but P-256. The texts to be signed come from the offer
 * functions, and signText turns each into a Base64 DER signature. OpenSSL objects are held in
 * unique_ptrs, so an early return frees them.
 */
#include "home/signing.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "update/offer_signature.hpp"

namespace qa::home {

namespace fs = std::filesystem;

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
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error and clears the rest. The queue belongs to the thread, so
// leftovers would otherwise be read as the reason for some later failure. With an empty queue the
// given text stands alone.
std::string openSslReason(std::string what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return what + ": " + buf;
}

// The memory stays the BIO's, so the text is copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<Key> readPrivateKey(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read " + path.string() + ": cannot open");
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  // This BIO reads pem in place without copying, so pem has to outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(openSslReason(path.string() + ": not a private key"));
  char group[64] = {};
  std::size_t len = 0;
  // prime256v1 is OpenSSL's name for P-256. A key of another type or curve would still load, so
  // it's refused here before it can sign anything.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    ERR_clear_error();
    return fail(path.string() + ": not a P-256 key");
  }
  return key;
}

std::string readAll(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return ok ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

// A private key's public half as SubjectPublicKeyInfo PEM.
Result<std::string> publicPemOf(EVP_PKEY* key) {
  Bio pub(BIO_new(BIO_s_mem()));
  if (!pub || PEM_write_bio_PUBKEY(pub.get(), key) != 1) return fail(openSslReason("public key"));
  return bioText(pub.get());
}

Result<std::string> idOf(EVP_PKEY* key) {
  auto pem = publicPemOf(key);
  if (!pem) return fail(pem.error());
  return offer::keyId(*pem);
}

Result<std::string> signText(EVP_PKEY* key, const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first EVP_DigestSign gets no buffer and only reports the largest size the signature can
  // take.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return fail(openSslReason("sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return fail(openSslReason("sign"));
  }
  // A DER ECDSA signature varies in length: at most 72 bytes for P-256, often 70 or 71. len now
  // holds the real size, and without the cut the Base64 would carry trailing zero bytes.
  der.resize(len);
  return offer::base64(der);
}

}  // namespace

Status makeKeyPair(const fs::path& privatePem, const fs::path& publicPem) {
  std::error_code ec;
  // Both paths are checked before a key is made, so a public file in the way can't leave a new
  // private key behind.
  for (const auto& p : {privatePem, publicPem}) {
    if (fs::exists(p, ec)) return fail(p.string() + ": already exists; a release key is never replaced in place");
  }
  // With one path for both, the public key would overwrite the private one.
  if (privatePem == publicPem) return fail("the two key files must differ");

  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(openSslReason("make key"));
  Bio priv(BIO_new(BIO_s_mem()));
  Bio pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return fail(openSslReason("write key"));
  }
  // writeFileAtomic makes the file owner-only from its first byte.
  std::string secret = bioText(priv.get());
  auto s = writeFileAtomic(privatePem, secret);
  // The string is wiped before the result is looked at, so that happens whether or not the write
  // worked.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!s) return fail(Error::wrap("write private key: ", s.error()));
  // The private key is on disk by now, so a failure here never leaves a public key without its
  // other half.
  if (auto w = writeFileAtomic(publicPem, bioText(pub.get())); !w)
    return fail(Error::wrap("write public key: ", w.error()));
  // The public half is meant to be read by anyone (it goes into the build).
  fs::permissions(publicPem,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  return {};
}

Result<std::string> signOffer(const fs::path& privatePem, const std::string& platform, const std::string& version,
                              std::int64_t size, const std::string& digest) {
  auto key = readPrivateKey(privatePem);
  if (!key) return fail(key.error());
  return signText(key->get(), offer::signedText(platform, version, size, digest));
}

Result<SecondSignature> signOffer2(const fs::path& privatePem, const std::string& platform, const std::string& version,
                                   std::int64_t size, const std::string& digest, bool critical) {
  auto key = readPrivateKey(privatePem);
  if (!key) return fail(key.error());
  auto id = idOf(key->get());
  if (!id) return fail(id.error());
  // The id is part of the signed text, so it's worked out first; changing the id or critical
  // afterwards breaks the signature.
  auto signature = signText(key->get(), offer::signedText2(platform, version, size, digest, critical, *id));
  if (!signature) return fail(signature.error());
  return SecondSignature{std::move(*id), std::move(*signature)};
}

Result<fs::path> endorseKey(const fs::path& data, const fs::path& oldPrivatePem, const fs::path& newPublicPem) {
  auto old = readPrivateKey(oldPrivatePem);
  if (!old) return fail(old.error());
  bool readable = false;
  const std::string pem = readAll(newPublicPem, readable);
  if (!readable) return fail("read " + newPublicPem.string() + ": cannot open");
  // Working out the id doubles as the format check: a file that isn't a P-256 public key gets
  // none.
  auto endorsed = offer::keyId(pem);
  if (!endorsed) return fail(newPublicPem.string() + ": not a P-256 public key (SubjectPublicKeyInfo PEM)");
  auto oldPem = publicPemOf(old->get());
  if (!oldPem) return fail(oldPem.error());
  auto endorsing = offer::keyId(*oldPem);
  if (!endorsing) return fail(endorsing.error());
  if (*endorsing == *endorsed) return fail("the new key is the old key itself");

  const fs::path folder = data / "keys";
  const fs::path file = folder / (*endorsed + ".json");
  std::error_code ec;
  // The file is named after the endorsed key, so a key has at most one endorsement in this folder,
  // whichever old key would sign a second.
  if (fs::exists(file, ec)) return fail(file.string() + ": this key is already endorsed");
  // Both ids are signed, which ties the endorsement to this one pair of old and new key.
  auto signature = signText(old->get(), offer::endorsementText(*endorsing, *endorsed));
  if (!signature) return fail(signature.error());
  // The check the programs will make, before anything is written.
  if (auto s = offer::verifyText(offer::endorsementText(*endorsing, *endorsed), *signature, *oldPem); !s) {
    return fail(Error::wrap("the endorsement does not verify: ", s.error()));
  }
  nlohmann::ordered_json j;
  j["pem"] = pem;
  j["endorsedBy"] = *endorsing;
  j["signature"] = *signature;
  fs::create_directories(folder, ec);
  if (ec) return fail("make " + folder.string() + ": " + ec.message());
  if (auto w = writeFileAtomic(file, j.dump(1) + "\n"); !w) return fail(w.error());
  // Written owner-only; a serving instance may run as another user.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  return file;
}

}  // namespace qa::home
