/*
 * Checks how loadSettings builds Settings from the settings.json of a folder. Each value is judged
 * on its own: one that is missing, of the wrong type or not acceptable leaves that field at its
 * default and does not spoil the others. Most tests rewrite the same file with one value after
 * another and load it again each time, while acceptableBase, the rule for addresses, is also
 * tested directly.
 */
#include "core/settings.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace qa {
namespace {

TEST(Settings, BaseAddressesMustBeHttpsOrLoopbackHttp) {
  struct Case {
    const char* address;
    bool ok;
  };
  // Plain http passes only for the loopback hosts, in any letter case. The whole host is compared,
  // so 127.0.0.1.evil.example does not pass for starting alike, and a user part before the host is
  // refused. https still needs a host.
  static constexpr Case cases[] = {
      {"https://zernio.com/api/v1", true},
      {"http://127.0.0.1:8080/api/v1", true},
      {"http://localhost:9/v1beta", true},
      {"http://LOCALHOST:9", true},
      {"http://[::1]:9", true},
      {"http://zernio.com/api/v1", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://user@127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptableBase(c.address), c.ok) << c.address;
}

TEST(Settings, FileOverridesOnlyAcceptableValues) {
  const test::TempFolder temp("qa-settings");
  const auto& dir = temp.path();
  EXPECT_EQ(loadSettings(dir).zernioBase, QA_ZERNIO_BASE);  // no file: the build's defaults

  std::ofstream(dir / "settings.json")
      << R"({"zernioBase":"http://127.0.0.1:5/api/v1/","geminiBase":"http://evil.example/v1beta",
                                           "homeBase":null,"caFile":"/tmp/ca.pem","other":1})";
  // One file mixes good and bad values: the loopback address is taken without its final slash, the
  // outside http address and the null fall back to the defaults, and the unknown key "other" is no
  // fault.
  const Settings s = loadSettings(dir);
  EXPECT_EQ(s.zernioBase, "http://127.0.0.1:5/api/v1");
  EXPECT_EQ(s.geminiBase, QA_GEMINI_BASE);
  EXPECT_EQ(s.homeBase, QA_HOME_BASE);
  EXPECT_EQ(s.caFile, "/tmp/ca.pem");

  std::ofstream(dir / "settings.json", std::ios::trunc) << "not json";
  EXPECT_EQ(loadSettings(dir).zernioBase, QA_ZERNIO_BASE);
}

TEST(Settings, UiIsOneOfThreeFormsElseTheWindow) {
  const test::TempFolder temp("qa-settings-ui");
  const auto& dir = temp.path();
  // The names must match exactly, so "None" with a capital gives the window, as do null, an empty
  // text and a value of another type.
  const std::pair<const char*, const char*> cases[] = {
      {R"("window")", "window"}, {R"("browser")", "browser"}, {R"("none")", "none"}, {"null", "window"},
      {R"("None")", "window"},   {R"("")", "window"},         {"false", "window"},
  };
  for (const auto& [value, ui] : cases) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before loadSettings reads it.
    std::ofstream(dir / "settings.json", std::ios::trunc) << R"({"ui":)" << value << "}";
    EXPECT_EQ(loadSettings(dir).ui, ui) << value;
  }
}

TEST(Settings, UpdateKeyIsPemTextOrAFileHoldingOneElseTheBuildsKey) {
  const test::TempFolder temp("qa-settings-key");
  const auto& dir = temp.path();
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n";
  std::ofstream(dir / "release.pub.pem") << pem;
  std::ofstream(dir / "notes.txt") << "not a key";
  struct Case {
    std::string value;  // JSON
    std::string key;
  };
  // dump writes the key as a JSON string with its line ends escaped, so it can be placed into the
  // object as it is. A file is named either by a bare name or by its full path.
  const Case cases[] = {
      {"null", kBuildUpdateKey},
      {nlohmann::json(pem).dump(), pem},
      {R"("release.pub.pem")", pem},  // beside settings.json
      {nlohmann::json((dir / "release.pub.pem").string()).dump(), pem},
      // A setting that cannot be used never turns the check off.
      {R"("missing.pem")", kBuildUpdateKey},
      {R"("notes.txt")", kBuildUpdateKey},
      {R"("")", kBuildUpdateKey},
      {"7", kBuildUpdateKey},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "settings.json", std::ios::trunc) << R"({"updateKey":)" << c.value << "}";
    EXPECT_EQ(loadSettings(dir).updateKey, c.key) << c.value;
  }
}

}  // namespace
}  // namespace qa
