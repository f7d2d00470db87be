#pragma once
// The program's desktop entry (menu and desktop shortcut, with an Uninstall
// action), written by the rules of the freedesktop.org Desktop Entry format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qa::platform {

// A value of type string: backslash, newline, tab and carriage return escaped.
std::string desktopString(std::string_view value);

// One argument of an Exec line: always in double quotes, with the characters
// that are special there escaped, "%" doubled, then escaped as a string.
std::string desktopExecArgument(std::string_view argument);

// The whole entry for the installed executable `exe`, run in `folder`, with
// the icon file `icon`. With `size` (the executable's bytes), the entry also
// carries it in kibibytes, as the installed-programs entry of other systems
// does.
std::string desktopEntry(const std::filesystem::path& exe, const std::filesystem::path& folder,
                         const std::filesystem::path& icon, std::optional<std::uintmax_t> size = std::nullopt);

// The desktop folder named by an XDG user-dirs.dirs file's text
// (XDG_DESKTOP_DIR="$HOME/…" or an absolute path); empty when it names none,
// or names the home folder itself.
std::filesystem::path desktopFolderFromUserDirs(std::string_view userDirs, const std::filesystem::path& home);

}  // namespace qa::platform
