// The second offer signature written by publish, and key endorsements: both
// as the openssl tool reads them and as the program's verifier does.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// Gives each test its own temporary folder with two fresh key pairs, old and new. Signatures and
// key ids are judged by the openssl tool, run through the shell, so that an error shared by the
// program's signer and verifier would still show.
class Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // keys.
    ASSERT_TRUE(makeKeyPair(oldKey, oldPub).has_value());
    ASSERT_TRUE(makeKeyPair(newKey, newPub).has_value());
  }

  // Whether `openssl dgst -verify` accepts `signatureBase64` of `text` by the
  // public key in `pub`.
  bool opensslVerifies(const std::string& text, const std::string& signatureBase64, const fs::path& pub) {
    const fs::path t = dir.path() / "text";
    const fs::path s = dir.path() / "signature.der";
    writeFile(t, text);
    // Text that is not base64 counts as a signature that does not verify.
    auto der = offer::unbase64(signatureBase64);
    if (!der) return false;
    writeFile(s, *der);
    // openssl exits with 0 only when the signature matches. The paths are quoted for the shell,
    // and the output is dropped because the exit status is the whole answer.
    return test::run("openssl dgst -sha256 -verify '" + pub.string() + "' -signature '" + s.string() + "' '" +
                     t.string() + "' >/dev/null 2>&1") == 0;
  }

  // The key id as the openssl tool makes it: SHA-256 of the DER public key.
  std::string opensslKeyId(const fs::path& pub) {
    const fs::path out = dir.path() / "id";
    // sha256sum prints the digest followed by a file name, so cut keeps just the 64 hex digits.
    test::run("openssl pkey -pubin -in '" + pub.string() + "' -outform DER | sha256sum | cut -c1-64 > '" +
              out.string() + "'");
    std::string id = readFile(out);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  // Must stay the first member: the initialisers below call dir.path(), and members are
  // initialised in order of declaration.
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path oldKey = dir.path() / "old.pem", oldPub = dir.path() / "old.pub.pem";
  fs::path newKey = dir.path() / "new.pem", newPub = dir.path() / "new.pub.pem";
};

TEST_F(Signing, PublishWritesTheSecondSignatureOverTheSecondTextWithTheKeyGiven) {
  writeFile(dir.path() / "in" / "QalveroAds", "critical fix");
  // Both passes publish into the same data folder, so two releases are there for the check of the
  // catalogue at the end.
  for (const bool critical : {true, false}) {
    const std::string version = critical ? "1.0.1" : "1.0.2";
    auto r =
        publish(data, PublishOptions{"windows", version, newKey, "", 5, dir.path() / "in" / "QalveroAds", critical});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string id = opensslKeyId(newPub);
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(r->keyId, id);
    EXPECT_EQ(offer::keyId(readFile(newPub)).value_or(""), id);

    const auto j = nlohmann::json::parse(readFile(releaseFolder(data, "windows", version) / "release.json"));
    EXPECT_EQ(j.at("critical"), critical);
    EXPECT_EQ(j.at("keyId"), id);
    EXPECT_EQ(j.at("signature2"), r->signature2);

    // The 12 is the size in bytes of the published file: "critical fix" is eight letters, a space
    // and three more.
    const std::string first = "qalvero-update\nwindows\n" + version + "\n12\n" + r->sha256;
    // The second text holds the whole first one and adds the critical flag and the key id, so
    // neither can change without breaking signature2.
    const std::string second =
        "qalvero-update-2\n" + first + "\ncritical=" + (critical ? "true" : "false") + "\nkey=" + id;
    EXPECT_TRUE(opensslVerifies(second, r->signature2, newPub));
    EXPECT_TRUE(opensslVerifies(first, r->signature, newPub)) << "the first signature stays as it was";
    // The same text with just the flag turned round. It has to fail, or the flag would not be
    // covered by the signature.
    const std::string flipped =
        "qalvero-update-2\n" + first + "\ncritical=" + (critical ? "false" : "true") + "\nkey=" + id;
    EXPECT_FALSE(opensslVerifies(flipped, r->signature2, newPub));
    EXPECT_FALSE(opensslVerifies(second, r->signature2, oldPub));
  }

  // A change of share keeps them.
  ASSERT_TRUE(setRollout(data, "windows", "1.0.1", 50).has_value());
  const auto catalogue = loadCatalogue(data);
  ASSERT_EQ(catalogue.releases.size(), 2u);
  for (const Release& r : catalogue.releases) {
    // Only 1.0.1 was published as critical. Checking both releases shows that the flag is stored
    // for each one and survives the rewrite of the other.
    EXPECT_EQ(r.critical, r.version == "1.0.1");
    EXPECT_EQ(r.keyId, opensslKeyId(newPub));
    EXPECT_FALSE(r.signature2.empty());
  }
}

// Takes one good endorsement apart, then tries the refusals against the folder it left behind.
TEST_F(Signing, AnEndorsementIsTheNewKeySignedByTheOldOneUnderItsId) {
  auto file = endorseKey(data, oldKey, newPub);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const std::string oldId = opensslKeyId(oldPub);
  const std::string newId = opensslKeyId(newPub);
  EXPECT_EQ(*file, data / "keys" / (newId + ".json"));
  // Only the read bit for other users is compared; the remaining permission bits are left open.
  EXPECT_EQ(fs::status(*file).permissions() & fs::perms::others_read, fs::perms::others_read);

  // ordered_json keeps the members in the order of the file. Plain json would sort them by name,
  // and the check of their order below would say nothing about the file.
  const auto j = nlohmann::ordered_json::parse(readFile(*file));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pem", "endorsedBy", "signature"}));
  EXPECT_EQ(j.at("pem"), readFile(newPub));
  EXPECT_EQ(j.at("endorsedBy"), oldId);
  // The endorsing key's id comes first and the endorsed key's second. Swapping them makes another
  // text, which this signature does not fit.
  const std::string text = "qalvero-key-endorsement\n" + oldId + "\n" + newId;
  EXPECT_TRUE(opensslVerifies(text, j.at("signature"), oldPub));
  EXPECT_FALSE(opensslVerifies(text, j.at("signature"), newPub));
  // The program's own verifier takes the PEM text instead of a path and has to agree with openssl.
  EXPECT_TRUE(offer::verifyText(text, j.at("signature").get<std::string>(), readFile(oldPub)).has_value());

  // Refused, and nothing written: the same key again, a key endorsing
  // itself, a public key for the old one, a key that is not P-256.
  const fs::path p384 = dir.path() / "p384.pub.pem";
  test::run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null | openssl pkey -pubout > '" +
            p384.string() + "'");
  struct Case {
    const char* name;
    fs::path key, endorsed;
  };
  // The first case repeats the pair endorsed above, so it depends on that file already being in
  // the keys folder.
  const Case cases[] = {
      {"already endorsed", oldKey, newPub},
      {"itself", oldKey, oldPub},
      {"a public key as the signing key", oldPub, newPub},
      {"a P-384 key", oldKey, p384},
      {"no file", oldKey, dir.path() / "none.pem"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(endorseKey(data, c.key, c.endorsed).has_value()) << c.name;
  }
  // Only the file of the successful endorsement may be there. A refused call that left something
  // behind would raise the count.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data / "keys")) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qa::home
