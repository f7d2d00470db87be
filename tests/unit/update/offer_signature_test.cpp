// The program's check of a signed update offer.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "update/offer_signature.hpp"

namespace qa::offer {
namespace {

// Lets unique_ptr free OpenSSL keys, so a failed ASSERT that leaves a test early still releases
// them.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string publicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into a string before
  // BIO_free releases it.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// Signs with ECDSA over SHA-256 and returns the DER signature as Base64, the form verify takes.
// ECDSA draws a fresh random number for each signature, so signing the same text twice gives
// different results; a test must keep the signature it wants to reuse.
std::string sign(EVP_PKEY* key, const std::string& text) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  // With no output buffer this call only reports the largest size a signature can have, 72 bytes
  // for P-256.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string der(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(md);
  // The second call sets len to the bytes really written. DER integers vary in length, so a
  // 70-byte signature would otherwise keep two zero bytes at its end.
  der.resize(len);
  return base64(der);
}

// 64 letters, as long as a SHA-256 digest in hex. The signature covers this text and not a file,
// so no file with such a digest is needed.
const std::string kDigest(64, 'a');

TEST(OfferSignature, SignedTextHasNoLineEndAfterTheDigest) {
  EXPECT_EQ(signedText("windows", "1.0.1", 4096, "ab12"), "qalvero-update\nwindows\n1.0.1\n4096\nab12");
}

// The second text holds the first one whole, after a line of its own and before the critical and
// key lines. The flag is written as a word, true or false, and here too no line end follows the
// last field.
TEST(OfferSignature, SecondTextAndEndorsementTextAreTheDocumentedLines) {
  EXPECT_EQ(signedText2("windows", "1.0.1", 4096, "ab12", true, "c0ffee"),
            "qalvero-update-2\nqalvero-update\nwindows\n1.0.1\n4096\nab12\ncritical=true\nkey=c0ffee");
  EXPECT_EQ(signedText2("linux", "2", 1, "ab", false, "k"),
            "qalvero-update-2\nqalvero-update\nlinux\n2\n1\nab\ncritical=false\nkey=k");
  EXPECT_EQ(endorsementText("aa11", "bb22"), "qalvero-key-endorsement\naa11\nbb22");
}

// Works out the id independently: SHA-256 over the DER form of the public key, in lower-case hex.
// A P-384 key is well formed but still gets no id, and neither does text that holds no key.
TEST(OfferSignature, KeyIdIsTheDigestOfTheDerPublicKey) {
  Key key(EVP_EC_gen("P-256"));
  Key p384(EVP_EC_gen("P-384"));
  ASSERT_TRUE(key && p384);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free has to
  // release it below.
  const int len = i2d_PUBKEY(key.get(), &der);
  ASSERT_GT(len, 0);
  unsigned char digest[32];
  EVP_Digest(der, static_cast<std::size_t>(len), digest, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (const unsigned char b : digest) {
    // The high half comes first: a byte of 0xaf adds "a" and then "f".
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  EXPECT_EQ(keyId(publicPem(key.get())).value_or(""), hex);
  EXPECT_FALSE(keyId(publicPem(p384.get())).has_value());
  EXPECT_FALSE(keyId("no key").has_value());
}

TEST(OfferSignature, AcceptsOnlyTheExactOfferSignedByTheReleaseKey) {
  Key release(EVP_EC_gen("P-256"));
  Key other(EVP_EC_gen("P-256"));
  Key p384(EVP_EC_gen("P-384"));
  ASSERT_TRUE(release && other && p384);
  const std::string pem = publicPem(release.get());
  const std::string good = sign(release.get(), signedText("linux", "1.0.1", 1234, kDigest));
  // The untouched offer must pass first; otherwise the refusals below could have a cause other
  // than the one change each case makes.
  ASSERT_TRUE(verify("linux", "1.0.1", 1234, kDigest, good, pem).has_value());

  std::string flipped = good;
  // Swaps one Base64 letter for another, so the text still decodes and the refusal comes from the
  // signature check. Letter 10 carries bits of bytes 7 and 8, which lie inside r, past the four
  // bytes of DER headers.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string platform, version;
    std::int64_t size;
    std::string digest, signature, key;
    std::string reason;
  };
  // The reason matters as much as the refusal. Dropping the first letter of good leaves 95 of 96
  // letters, not a multiple of four, while "ab-_" has a proper length and fails on its alphabet
  // alone.
  const Case cases[] = {
      {"other platform", "windows", "1.0.1", 1234, kDigest, good, pem, "signature does not match"},
      {"other version", "linux", "1.0.2", 1234, kDigest, good, pem, "signature does not match"},
      {"other size", "linux", "1.0.1", 1235, kDigest, good, pem, "signature does not match"},
      {"other digest", "linux", "1.0.1", 1234, std::string(64, 'b'), good, pem, "signature does not match"},
      {"changed signature", "linux", "1.0.1", 1234, kDigest, flipped, pem, "signature does not match"},
      {"another key's signature", "linux", "1.0.1", 1234, kDigest,
       sign(other.get(), signedText("linux", "1.0.1", 1234, kDigest)), pem, "signature does not match"},
      {"signature with a line end", "linux", "1.0.1", 1234, kDigest,
       sign(release.get(), signedText("linux", "1.0.1", 1234, kDigest) + "\n"), pem, "signature does not match"},
      {"no signature", "linux", "1.0.1", 1234, kDigest, "", pem, "no signature"},
      {"not Base64", "linux", "1.0.1", 1234, kDigest, good.substr(1), pem, "signature is not Base64"},
      {"URL-safe alphabet", "linux", "1.0.1", 1234, kDigest, "ab-_", pem, "signature is not Base64"},
      {"key of another curve", "linux", "1.0.1", 1234, kDigest, good, publicPem(p384.get()),
       "update key is not a P-256 public key"},
      {"key that is no key", "linux", "1.0.1", 1234, kDigest, good,
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "update key is not a P-256 public key"},
  };
  for (const Case& c : cases) {
    auto s = verify(c.platform, c.version, c.size, c.digest, c.signature, c.key);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.reason) << c.what;
  }
}

std::string point(EVP_PKEY* key) {
  // An uncompressed P-256 point takes 65 bytes: the form byte 0x04, then x and y at 32 bytes each.
  unsigned char buf[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, "pub", buf, sizeof buf, &len);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// r and s of a DER signature, 32 bytes each, as OpenSSL reads them.
std::string rawByOpenSsl(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  unsigned char out[64];
  // Pads on the left with zeros to 32 bytes, so a short r or s keeps its place. The numbers still
  // belong to sig and go with it when it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<const char*>(out), 64);
}

// The forms BCrypt takes, read by our own code: they must be what OpenSSL
// reads from the same key and signatures. Signatures are drawn until r or s
// has needed a leading zero byte and has been shorter than 32 bytes.
TEST(OfferSignature, KeyPointAndRawSignatureAreWhatOpenSslReads) {
  Key release(EVP_EC_gen("P-256"));
  ASSERT_TRUE(release);
  auto xy = p256PublicPoint(publicPem(release.get()));
  ASSERT_TRUE(xy.has_value()) << xy.error().message();
  // p256PublicPoint returns x and y without the form byte, so it is put back for the comparison.
  EXPECT_EQ("\x04" + *xy, point(release.get()));

  bool padded = false;
  bool short32 = false;
  // About half of all r and s values have the top bit set and need padding, but one is shorter
  // than 32 bytes only about once in 512. With two per signature that is one in 256, so 5000 draws
  // all but rule out a miss.
  for (int i = 0; i < 5000 && !(padded && short32); ++i) {
    const std::string der = *unbase64(sign(release.get(), "offer " + std::to_string(i)));
    auto raw = p256RawSignature(der);
    ASSERT_TRUE(raw.has_value()) << i;
    ASSERT_EQ(*raw, rawByOpenSsl(der)) << i;
    // Byte 3 is the length of r, and the length of s follows r and its own tag. With a 33-byte r,
    // bytes 4 to 36 hold r, byte 37 the tag and byte 38 the length of s.
    padded = padded || der[3] == 33 || der[5 + der[3]] == 33;
    short32 = short32 || der[3] < 32 || der[5 + der[3]] < 32;
  }
  EXPECT_TRUE(padded && short32) << "no signature with a padded or a short integer was drawn";
}

TEST(OfferSignature, OnlyCanonicalFormsAreRead) {
  // 0x11 has its top bit clear, so 32 such bytes are already a proper positive integer without a
  // leading zero.
  const std::string r(32, '\x11');
  // One length byte is enough below 128: each integer takes 34 bytes here, and the sequence of two
  // takes 70.
  const auto integer = [](const std::string& v) { return std::string("\x02") + static_cast<char>(v.size()) + v; };
  const auto sequence = [](const std::string& v) { return std::string("\x30") + static_cast<char>(v.size()) + v; };
  const std::string good = sequence(integer(r) + integer(r));
  ASSERT_TRUE(p256RawSignature(good).has_value());
  // Each entry breaks one rule of the form. The cut one keeps 60 of 70 bytes while its length byte
  // still promises 68; the negative one starts with 0x80, whose top bit is the sign.
  const std::pair<const char*, std::string> badSignatures[] = {
      {"empty", ""},
      {"not a sequence", "\x31" + good.substr(1)},
      {"length past the end", sequence(integer(r) + integer(r)).substr(0, 60)},
      {"bytes after the sequence", good + std::string(1, '\0')},
      {"one integer", sequence(integer(r))},
      {"negative", sequence(integer("\x80" + r.substr(1)) + integer(r))},
      {"needless leading zero", sequence(integer(std::string(1, '\0') + r) + integer(r))},
      {"zero", sequence(integer(std::string(1, '\0')) + integer(r))},
      {"empty integer", sequence(integer("") + integer(r))},
      {"33 bytes of value", sequence(integer("\x01" + r) + integer(r))},
  };
  for (const auto& [what, der] : badSignatures) EXPECT_FALSE(p256RawSignature(der).has_value()) << what;

  Key p384(EVP_EC_gen("P-384"));
  Key compressed(EVP_EC_gen("P-256"));
  ASSERT_TRUE(p384 && compressed);
  // The key stays on the right curve and only its point is written in the short form, so the
  // refusal is about the form alone.
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(), "point-format", "compressed"), 1);
  const std::pair<const char*, std::string> badKeys[] = {
      {"another curve", publicPem(p384.get())},
      {"a compressed point", publicPem(compressed.get())},
      {"no PEM", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"},
      {"end before begin", "-----END PUBLIC KEY-----\n-----BEGIN PUBLIC KEY-----\n"},
  };
  for (const auto& [what, pem] : badKeys) {
    auto key = p256PublicPoint(pem);
    ASSERT_FALSE(key.has_value()) << what;
    EXPECT_EQ(key.error().message(), "update key is not a P-256 public key") << what;
  }
}

// The last vector has its length spelled out because a zero byte would end the literal early, and
// its slashes show the standard alphabet in use.
TEST(OfferSignature, Base64IsStandardAndStrict) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64(plain), text);
    EXPECT_EQ(unbase64(text).value_or("?"), plain) << text;
  }
  // "Zh==" differs from "Zg==" only in bits that decoding drops, so accepting it would give one
  // byte two spellings. The others have missing or misplaced padding, white space, or a letter of
  // the URL-safe alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm 9", "=Zm9", "Zm9-", "Zg==Zg=="}) {
    EXPECT_FALSE(unbase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qa::offer
