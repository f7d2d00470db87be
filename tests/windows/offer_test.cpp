// The update offer's signature checked by BCrypt, with a signature made by
// `openssl dgst -sha256 -sign` (the Linux build checks the same with OpenSSL);
// and the second signature and a key endorsement, made the same way.

#include <gtest/gtest.h>

#include <string>

#include "update/offer_signature.hpp"
#include "update/update.hpp"

namespace qa::offer {
namespace {

constexpr const char* kKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAELllwXhPcANdYQ0rkf0CpAnhgqXLH\n"
    "IvNgfxpJZo54eXQtaCS6lhdGK6MSmRoh5NvpSogUy1OxiwVYPozHlHJJbg==\n"
    "-----END PUBLIC KEY-----\n";
// A well-formed public key on another curve, so a refusal comes from the curve check and not from
// unreadable PEM.
constexpr const char* kP384Key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEV/2p+fKA9Mi0BCvTTvkIHT6Abwvk8AZR\n"
    "rUeS321XuRkRgS2lRo3uUO1RtPnSfLNMgt9XIu5jFXzuyQCReIx6NQpcKRm3xCQr\n"
    "dAq8RAa0Goft3IY5XEbeEn51xyyWZ0/d\n"
    "-----END PUBLIC KEY-----\n";
// Of "qalvero-update\nwindows\n1.0.1\n11\n" + the digest below.
constexpr const char* kSignature =
    "MEUCIHMYqXOWtJ5KOk21dM8jPyubyqm1pUVgb2K5rmOaa4N3AiEAqvLygPHZx3m453pNZnvenLV+UCVXZs7gPla/SDk057E=";
// The signatures of both tests cover this digest, so changing it means making all three again.
// kEndorsement covers only the two key ids and would still hold.
constexpr const char* kDigest = "bed48b44066883c10714d14715a668ac482884f8aaf10d84bce58c6b88ffa8a9";

TEST(OfferSignatureOnWindows, BCryptAcceptsOnlyTheSignedOffer) {
  // The accepted call comes first. The refusals below differ from it in one argument each, so a
  // broken key or signature constant fails here instead of passing as a refusal.
  const auto ok = verify("windows", "1.0.1", 11, kDigest, kSignature, kKey);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  std::string flipped = kSignature;
  // The condition makes sure the character really changes, even if it is already 'A'. Character 20
  // carries the top six bits of byte 15 (20 * 6 / 8), inside the first of the signature's two
  // numbers, so the text still decodes and the expected reason is a mismatch.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string platform, version;
    std::int64_t size;
    std::string signature, key, reason;
  };
  const Case cases[] = {
      {"other system", "linux", "1.0.1", 11, kSignature, kKey, "signature does not match"},
      {"other version", "windows", "1.0.2", 11, kSignature, kKey, "signature does not match"},
      {"other size", "windows", "1.0.1", 12, kSignature, kKey, "signature does not match"},
      {"changed signature", "windows", "1.0.1", 11, flipped, kKey, "signature does not match"},
      {"key of another curve", "windows", "1.0.1", 11, kSignature, kP384Key, "update key is not a P-256 public key"},
  };
  for (const auto& c : cases) {
    const auto s = verify(c.platform, c.version, c.size, kDigest, c.signature, c.key);
    // ASSERT, because error() is read next and exists only on a refusal.
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.reason) << c.what;
  }
}

// The build key A endorses B (over "qalvero-key-endorsement\n<id A>\n<id B>"),
// and B signs a critical offer of the digest above: the first text and
// "qalvero-update-2\n<first text>\ncritical=true\nkey=<id B>".
constexpr const char* kKeyA =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEY6x3DgXY93UwRH4basXt7RMB7Tnh\n"
    "QkkEkJLcq1O6RcUFl9LfRHiZp6iwZqpV84ZFTAXKTbX/lyfgQGTPzFFyRQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kKeyB =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAED0Xc1OEdsHdB+95ll3A9Y6xVUsjD\n"
    "XaG8D7G6nSBP1OiidVp7OYOplnRgSeuSBPPSG0Nf4Du5McFOB8mAB6lwrQ==\n"
    "-----END PUBLIC KEY-----\n";
// Both ids are part of signed text: the endorsement covers the two, the second signature covers
// B's. If keyId() gave another form, those signatures would have to be made again.
constexpr const char* kIdA = "2000134c9477ceb6e538afca846d4dd667f0c3b329b7d516ef7a86007ea7edd3";
constexpr const char* kIdB = "831181ec3cb82ffcb6d0adc196bcd00399bb13c93f7364bcde5a3461954bb66c";
constexpr const char* kEndorsement =
    "MEQCIEcjcwzhFr+0dhuGE9qISaxnf84Zq9aGdhE9YN5cE8JAAiACPMEP4sRfbZVRi5TXI4RoLWcJrynGyvx3xr4kjZ11yA==";
constexpr const char* kFirstByB =
    "MEQCIFYv/7cAHAn6xLQcEsjTb5PM0jqdF1e+ASDY6XbUzNfJAiBKaaUxY60hlMLBO8fHNI+I0qQ98g51K+lfzdyQUpk6Uw==";
constexpr const char* kSecondByB =
    "MEUCIGTg3kXBCNXEVuykVN88tL1l4ljd4Md89u+4n2M/a2iTAiEAo+jRWmgZQFsoE27yDT+ncGY6bEHtZToZcwwJQvAlR2Y=";

TEST(OfferSignatureOnWindows, TheSecondSignatureAndAnEndorsedKeyVerifyWithBCrypt) {
  // value_or turns a failed keyId() into empty text, which then shows as an ordinary mismatch.
  EXPECT_EQ(keyId(kKeyA).value_or(""), kIdA);
  EXPECT_EQ(keyId(kKeyB).value_or(""), kIdB);

  Offer o;
  // Version, size and digest must be those of the signed first text; the platform comes in with
  // the offerSigned() call.
  o.update = Update{"1.0.1", "https://home.example/x", kDigest, 11, ""};
  o.signature = kFirstByB;
  o.signature2 = kSecondByB;
  o.keyId = kIdB;
  o.critical = true;

  // Each entry is a key, the id of its endorser and the endorsement. A is the starting key and B
  // joins through A, hence two keys.
  const TrustedKeys chained = trustedKeys(kKeyA, {{kKeyB, kIdA, kEndorsement}});
  EXPECT_EQ(chained.size(), 2u);
  const auto critical = offerSigned(o, "windows", chained);
  ASSERT_TRUE(critical.has_value()) << critical.error().message();
  EXPECT_TRUE(*critical);

  std::string broken = kEndorsement;
  broken[20] = broken[20] == 'A' ? 'B' : 'A';
  // Only the endorsement differs from the accepted case. trustedKeys() reports nothing itself: B's
  // absence shows when offerSigned() looks for the offer's key.
  const auto refused = offerSigned(o, "windows", trustedKeys(kKeyA, {{kKeyB, kIdA, broken}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "signed by a key that is not trusted");

  Offer claimed = o;
  // The first signature does not cover this flag and still matches. The second was made over
  // critical=true, so the expected message names signature2.
  claimed.critical = false;
  const auto flipped = offerSigned(claimed, "windows", chained);
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(flipped.error().message(), "signature2: signature does not match");
}

}  // namespace
}  // namespace qa::offer
