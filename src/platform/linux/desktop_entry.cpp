/*
 * Builds the text of a desktop entry and reads the desktop folder out of user-dirs text; nothing
 * here touches the disk. desktopEntry assembles the lines, passing the executable through
 * desktopExecArgument and the folder and icon paths through desktopString, which is also the last
 * step of desktopExecArgument. desktopFolderFromUserDirs works apart from these and reports
 * failure as an empty path.
 */
#include "platform/linux/desktop_entry.hpp"

#include <sstream>

namespace qa::platform {

std::string desktopString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktopExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    // The argument a$b becomes "a\$b" here, and desktopString then doubles the backslash to give
    // "a\\$b". One backslash in the argument ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string rule applies before the quoting rule when the line is read.
  return desktopString(quoted);
}

std::string desktopEntry(const std::filesystem::path& exe, const std::filesystem::path& folder,
                         const std::filesystem::path& icon, std::optional<std::uintmax_t> size) {
  const std::string exec = desktopExecArgument(exe.string());
  std::ostringstream e;
  e << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Version=1.0\n"
    << "Name=Qalvero Ads\n"
    << "Exec=" << exec << "\n"
    << "Path=" << desktopString(folder.string()) << "\n"
    << "Icon=" << desktopString(icon.string()) << "\n"
    << "Terminal=false\n"
    << "Categories=Office;\n"
    << "StartupNotify=true\n"
    << "StartupWMClass=qalvero-ads\n";
  // Integer division rounds down: 1536 bytes are written as 1.
  if (size) e << "X-QalveroAds-EstimatedSize=" << *size / 1024 << "\n";
  e << "Actions=uninstall;\n"
    << "\n"
    << "[Desktop Action uninstall]\n"
    << "Name=Uninstall Qalvero Ads\n"
    << "Name[ar]=إزالة Qalvero Ads\n"
    << "Exec=" << exec << " --uninstall\n";
  return e.str();
}

std::filesystem::path desktopFolderFromUserDirs(std::string_view userDirs, const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  std::istringstream lines{std::string(userDirs)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    // The first line with this key decides the result: from here on each path returns, and later
    // lines are not read.
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string_view raw = std::string_view(line).substr(start + kKey.size());
    if (raw.size() < 2 || raw.front() != '"') return {};
    raw.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (raw[i] == '"') {
        closed = true;
        break;
      } else {
        value += raw[i];
      }
    }
    if (!closed) return {};
    std::filesystem::path folder;
    if (value.rfind("$HOME", 0) == 0) {
      const std::string rest = value.substr(5);
      // After the five characters of $HOME only a slash or the end may follow, so $HOMEWORK is
      // refused.
      if (!rest.empty() && rest.front() != '/') return {};
      folder = home.string() + rest;
    } else if (!value.empty() && value.front() == '/') {
      folder = value;
    } else {
      return {};
    }
    // A desktop folder that is the home folder itself means "no desktop".
    if (folder.lexically_normal() == home.lexically_normal() ||
        folder.lexically_normal() == (home / "").lexically_normal()) {
      return {};
    }
    return folder;
  }
  return {};
}

}  // namespace qa::platform
