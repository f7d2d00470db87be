// The update offer's signature checked by BCrypt, with a signature made by
// `openssl dgst -sha256 -sign` (the Linux build checks the same with OpenSSL).

#include <gtest/gtest.h>

#include <string>

#include "update/offer_signature.hpp"

namespace qa::offer {
namespace {

constexpr const char* kKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAELllwXhPcANdYQ0rkf0CpAnhgqXLH\n"
    "IvNgfxpJZo54eXQtaCS6lhdGK6MSmRoh5NvpSogUy1OxiwVYPozHlHJJbg==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kP384Key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEV/2p+fKA9Mi0BCvTTvkIHT6Abwvk8AZR\n"
    "rUeS321XuRkRgS2lRo3uUO1RtPnSfLNMgt9XIu5jFXzuyQCReIx6NQpcKRm3xCQr\n"
    "dAq8RAa0Goft3IY5XEbeEn51xyyWZ0/d\n"
    "-----END PUBLIC KEY-----\n";
// Of "qalvero-update\nwindows\n1.0.1\n11\n" + the digest below.
constexpr const char* kSignature =
    "MEUCIHMYqXOWtJ5KOk21dM8jPyubyqm1pUVgb2K5rmOaa4N3AiEAqvLygPHZx3m453pNZnvenLV+UCVXZs7gPla/SDk057E=";
constexpr const char* kDigest = "bed48b44066883c10714d14715a668ac482884f8aaf10d84bce58c6b88ffa8a9";

TEST(OfferSignatureOnWindows, BCryptAcceptsOnlyTheSignedOffer) {
  const auto ok = verify("windows", "1.0.1", 11, kDigest, kSignature, kKey);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  std::string flipped = kSignature;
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
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.reason) << c.what;
  }
}

}  // namespace
}  // namespace qa::offer
