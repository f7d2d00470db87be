// The release store: publishing, the rollout share, which release an
// installation is offered, and the signature as the openssl tool and the
// program's verifier read it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "home/releases.hpp"
#include "home/signing.hpp"
#include "support.hpp"
#include "update/offer_signature.hpp"

namespace qa::home {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

class ReleaseStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeKeyPair(key, pub).has_value()); }
  Result<Release> put(const std::string& platform, const std::string& version, const std::string& bytes,
                      int rollout = 100, const std::string& name = "QalveroAds") {
    const fs::path file = dir.path() / "in" / (platform + version) / name;
    writeFile(file, bytes);
    return publish(data, PublishOptions{platform, version, key, "fixes", rollout, file});
  }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path key = dir.path() / "release.pem";
  fs::path pub = dir.path() / "release.pub.pem";
};

TEST_F(ReleaseStore, KeygenMakesAnOwnerOnlyPrivateKeyAndNeverOverwrites) {
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS#8
  EXPECT_NE(readFile(pub).find("-----BEGIN PUBLIC KEY-----"), std::string::npos);   // SubjectPublicKeyInfo
  EXPECT_EQ(test::run("openssl pkey -in '" + key.string() + "' -noout -text | grep -q 'NIST CURVE: P-256'"), 0);

  const std::string before = readFile(key);
  EXPECT_FALSE(makeKeyPair(key, dir.path() / "other.pub.pem").has_value());
  EXPECT_FALSE(makeKeyPair(dir.path() / "other.pem", pub).has_value());
  EXPECT_EQ(readFile(key), before);
}

TEST_F(ReleaseStore, PublishedFileIsCopiedHashedAndSignedSoOpensslVerifiesIt) {
  const std::string bytes(200000, 'x');
  auto r = put("linux", "1.0.1", bytes, 30);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size, 200000);
  EXPECT_EQ(r->rollout, 30);
  EXPECT_EQ(readFile(releaseFolder(data, "linux", "1.0.1") / "QalveroAds"), bytes);
  const fs::path copy = dir.path() / "copy";
  writeFile(copy, bytes);
  EXPECT_EQ(test::run("sha256sum '" + copy.string() + "' | grep -q '^" + r->sha256 + " '"), 0);

  // The signed text and the DER signature, checked by the openssl tool.
  const fs::path text = dir.path() / "signed.txt";
  const fs::path sig = dir.path() / "signature.der";
  writeFile(text, "qalvero-update\nlinux\n1.0.1\n200000\n" + r->sha256);
  auto der = offer::unbase64(r->signature);
  ASSERT_TRUE(der.has_value());
  writeFile(sig, *der);
  const std::string verify = "openssl dgst -sha256 -verify '" + pub.string() + "' -signature '" + sig.string() + "' '" +
                             text.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(test::run(verify), 0);
  writeFile(text, "qalvero-update\nlinux\n1.0.1\n200001\n" + r->sha256);
  EXPECT_NE(test::run(verify), 0);

  // And by the program's own verifier.
  const std::string pem = readFile(pub);
  EXPECT_TRUE(offer::verify("linux", "1.0.1", 200000, r->sha256, r->signature, pem).has_value());
  EXPECT_FALSE(offer::verify("windows", "1.0.1", 200000, r->sha256, r->signature, pem).has_value());

  auto catalogue = loadCatalogue(data);
  ASSERT_EQ(catalogue.releases.size(), 1u);
  EXPECT_EQ(catalogue.releases[0].signature, r->signature);
  EXPECT_TRUE(catalogue.problems.empty());
}

TEST_F(ReleaseStore, PublishRefusesWhatNoProgramCouldUse) {
  ASSERT_TRUE(put("linux", "1.2", "a").has_value());
  struct Case {
    std::string platform, version, bytes, name;
    int rollout;
  };
  const Case cases[] = {
      {"linux", "1.2", "b", "QalveroAds", 100},     // already published
      {"linux", "1.2.0", "b", "QalveroAds", 100},   // the same version written longer
      {"macos", "1.3", "b", "QalveroAds", 100},     // unknown platform
      {"linux", "1.3-rc", "b", "QalveroAds", 100},  // not a dotted version
      {"linux", "1.3", "", "QalveroAds", 100},      // empty file
      {"linux", "1.3", "b", "Qalvero Ads", 100},    // a name that needs escaping in an address
      {"linux", "1.3", "b", ".hidden", 100},        // a name that hides
      {"linux", "1.3", "b", "release.json", 100},   // the description's own name
      {"linux", "1.3", "b", "QalveroAds", 101},     // share out of range
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(put(c.platform, c.version, c.bytes, c.rollout, c.name).has_value()) << c.platform << " " << c.version;
  }
  const fs::path big = dir.path() / "big";
  std::filesystem::resize_file((writeFile(big, "x"), big), (std::uintmax_t{64} << 20) + 1);
  EXPECT_FALSE(publish(data, PublishOptions{"linux", "1.4", key, "", 100, big}).has_value());
  // A key that is not a private key signs nothing and leaves nothing behind.
  writeFile(dir.path() / "in" / "QalveroAds", "b");
  EXPECT_FALSE(
      publish(data, PublishOptions{"linux", "1.5", pub, "", 100, dir.path() / "in" / "QalveroAds"}).has_value());
  EXPECT_FALSE(fs::exists(releaseFolder(data, "linux", "1.5") / "QalveroAds"));

  auto catalogue = loadCatalogue(data);
  ASSERT_EQ(catalogue.releases.size(), 1u);
  EXPECT_EQ(readFile(releaseFolder(data, "linux", "1.2") / "QalveroAds"), "a");
}

TEST_F(ReleaseStore, RolloutChangesOnlyTheShare) {
  auto r = put("windows", "2.0", "exe", 10);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(setRollout(data, "windows", "2.0", 55).has_value());
  auto catalogue = loadCatalogue(data);
  ASSERT_EQ(catalogue.releases.size(), 1u);
  EXPECT_EQ(catalogue.releases[0].rollout, 55);
  EXPECT_EQ(catalogue.releases[0].signature, r->signature);
  EXPECT_EQ(catalogue.releases[0].sha256, r->sha256);
  EXPECT_FALSE(setRollout(data, "windows", "2.1", 50).has_value());
  EXPECT_FALSE(setRollout(data, "windows", "2.0", -1).has_value());
  for (const char* bad : {"", "-1", "101", "5x", "50%", " 5"}) EXPECT_FALSE(parseRollout(bad).has_value()) << bad;
  EXPECT_EQ(parseRollout("0").value(), 0);
  EXPECT_EQ(parseRollout("100").value(), 100);
}

TEST_F(ReleaseStore, AReleaseWhoseFileIsMissingOrCutIsNotOffered) {
  ASSERT_TRUE(put("linux", "1.1", "complete").has_value());
  ASSERT_TRUE(put("linux", "1.2", "complete").has_value());
  ASSERT_TRUE(put("linux", "1.3", "complete").has_value());
  fs::remove(releaseFolder(data, "linux", "1.2") / "QalveroAds");
  writeFile(releaseFolder(data, "linux", "1.3") / "QalveroAds", "cut");
  writeFile(releaseFolder(data, "linux", "1.4") / "release.json", "{broken");
  auto catalogue = loadCatalogue(data);
  ASSERT_EQ(catalogue.releases.size(), 1u);
  EXPECT_EQ(catalogue.releases[0].version, "1.1");
  EXPECT_EQ(catalogue.problems.size(), 3u);
}

TEST(RolloutBucket, IsTheDocumentedHashOfIdPlatformAndVersion) {
  // Values from `printf '<id>\n<platform>\n<version>' | sha256sum`: the
  // first 16 hex digits as a number, modulo 100.
  EXPECT_EQ(rolloutBucket("00000000000000000000000000000001", "linux", "2.0"), 12);
  EXPECT_EQ(rolloutBucket("0123456789abcdef0123456789abcdef", "windows", "1.2.3"), 98);
}

TEST(ChooseOffer, NewestEligibleReleaseOfThePlatformNewerThanTheProgram) {
  const std::string id = test::installId(1);
  const int bucket2 = rolloutBucket(id, "linux", "2.0");
  auto rel = [](std::string platform, std::string version, int rollout) {
    Release r;
    r.platform = std::move(platform);
    r.version = std::move(version);
    r.rollout = rollout;
    return r;
  };
  struct Case {
    std::vector<Release> releases;
    std::string running;
    std::string offered;  // empty: none
  };
  const Case cases[] = {
      {{}, "1.0.0", ""},
      {{rel("linux", "1.0.0", 100)}, "1.0.0", ""},  // up to date
      {{rel("linux", "1.0", 100)}, "1.0.0", ""},    // the same, written shorter
      {{rel("linux", "0.9", 100)}, "1.0.0", ""},    // older
      {{rel("windows", "9.0", 100)}, "1.0.0", ""},  // another platform
      {{rel("linux", "1.0.1", 100)}, "1.0.0", "1.0.1"},
      {{rel("linux", "1.10", 100), rel("linux", "1.9", 100)}, "1.0.0", "1.10"},          // compared as numbers
      {{rel("linux", "1.5", 100), rel("linux", "2.0", 0)}, "1.0.0", "1.5"},              // newest not yet for anyone
      {{rel("linux", "2.0", bucket2 + 1), rel("windows", "3.0", 100)}, "1.0.0", "2.0"},  // share just includes it
      {{rel("linux", "2.0", bucket2), rel("linux", "1.1", 100)}, "1.0.0", "1.1"},        // share just excludes it
  };
  for (const Case& c : cases) {
    const auto offer = chooseOffer(c.releases, CheckIn{id, "linux", c.running});
    EXPECT_EQ(offer ? offer->version : "", c.offered)
        << "running " << c.running << ", first " << (c.releases.empty() ? "" : c.releases[0].version);
  }
}

}  // namespace
}  // namespace qa::home
