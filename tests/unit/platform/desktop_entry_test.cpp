/*
 * Pins down the text of Linux desktop files: the quoting of a path for an Exec line, the whole
 * launcher entry, and the desktop folder read from a user-dirs file. The tests pass in made-up
 * paths and compare what is returned, so they set up no files.
 */
#include "platform/linux/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qa::platform {
namespace {

// A percent sign is doubled because a lone one starts a field code in an Exec line. A real newline
// comes out as a backslash and the letter n, so the entry stays on one line.
TEST(DesktopExecArgument, QuotesEveryPathSoItReadsBackExactly) {
  static constexpr auto cases = std::array{
      std::pair{"/home/amel/.local/share/QalveroAds/QalveroAds", R"("/home/amel/.local/share/QalveroAds/QalveroAds")"},
      std::pair{"/home/it's me/QalveroAds", R"("/home/it's me/QalveroAds")"},
      std::pair{"/home/عمر/QalveroAds", R"("/home/عمر/QalveroAds")"},
      // Quote, backtick and dollar get one backslash from the quoting rule...
      std::pair{R"(/a"b`c$d)", R"("/a\\"b\\`c\\$d")"},
      // ...and every backslash is then doubled by the string rule: four for one.
      std::pair{R"(/a\b)", R"("/a\\\\b")"},
      std::pair{"/100%/x", R"("/100%%/x")"},
      std::pair{"/a\nb", R"("/a\nb")"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(desktopExecArgument(path), want) << path;
}

TEST(DesktopEntry, LaunchesTheInstalledCopyAndOffersUninstall) {
  const std::string e =
      desktopEntry("/h/it's/QalveroAds/QalveroAds", "/h/it's/QalveroAds", "/h/it's/QalveroAds/qalvero-ads.png");
  // Searching backwards from position 0 can only match at the very start, so this means "begins
  // with".
  EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
  // The newline at both ends makes each text match a whole line; the plain Exec line therefore
  // can't be satisfied by the one ending in --uninstall.
  for (const char* line :
       {"\nType=Application\n", "\nName=Qalvero Ads\n", "\nExec=\"/h/it's/QalveroAds/QalveroAds\"\n",
        "\nPath=/h/it's/QalveroAds\n", "\nIcon=/h/it's/QalveroAds/qalvero-ads.png\n", "\nActions=uninstall;\n",
        "\n[Desktop Action uninstall]\n", "\nExec=\"/h/it's/QalveroAds/QalveroAds\" --uninstall\n"}) {
    EXPECT_NE(e.find(line), std::string::npos) << line;
  }
}

TEST(DesktopEntry, CarriesTheSizeInKibibytesOnlyWhenGiven) {
  const auto entry = [](std::optional<std::uintmax_t> size) {
    return desktopEntry("/h/QalveroAds/QalveroAds", "/h/QalveroAds", "/h/QalveroAds/qalvero-ads.png", size);
  };
  const std::string sized = entry(5'000'000);
  // 5,000,000 / 1024 is 4882.8, and the fraction is dropped.
  const auto at = sized.find("\nX-QalveroAds-EstimatedSize=4882\n");
  ASSERT_NE(at, std::string::npos) << sized;
  EXPECT_LT(at, sized.find("\n[Desktop Action uninstall]\n"));  // in the main group
  EXPECT_EQ(entry(std::nullopt).find("EstimatedSize"), std::string::npos);
}

TEST(DesktopFolder, ReadsTheUserDirsFile) {
  const std::filesystem::path home = "/home/amel";
  struct Case {
    const char* text;
    const char* want;
  };
  // A usable value is quoted on both sides and is either absolute or starts with $HOME followed by
  // a slash, which is why $HOMEWORK is refused. Every refused text gives an empty path.
  static constexpr auto cases = std::array{
      Case{"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n",
           "/home/amel/Desktop"},
      Case{"XDG_DESKTOP_DIR=\"$HOME/سطح المكتب\"\n", "/home/amel/سطح المكتب"},
      Case{"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      Case{"XDG_DESKTOP_DIR=\"$HOME/it\\\"s\"\n", "/home/amel/it\"s"},
      Case{"XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},  // the home folder: no desktop
      Case{"XDG_DESKTOP_DIR=\"$HOMEWORK\"\n", ""},
      Case{"XDG_DESKTOP_DIR=\"relative\"\n", ""},
      Case{"XDG_DESKTOP_DIR=\"$HOME/open\n", ""},
      Case{"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopFolderFromUserDirs(c.text, home), c.want) << c.text;
}

}  // namespace
}  // namespace qa::platform
