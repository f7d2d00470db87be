/*
 * Asks for a one-time address, writes it into a redirecting HTML file and opens that file; an
 * empty address or a failed write is logged and ends the attempt.
 */
#include "platform/open_page.hpp"

#include <filesystem>
#include <string>

#include "platform/log_writer.hpp"

namespace qa::platform {

void openPageInBrowser(const OnceAddress& onceAddress) {
  const std::filesystem::path forward = dataDir() / "open-page.html";
  // The callback holds its own copy of the path, since it may run after this function has
  // returned.
  const std::string address = onceAddress ? onceAddress([forward] {
    std::error_code ec;
    std::filesystem::remove(forward, ec);
  })
                                          : std::string();
  if (address.empty()) {
    logLine("browser: no address to open");
    return;
  }
  const std::string html =
      "<!doctype html><meta charset=\"utf-8\"><title>Qalvero Ads</title>"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      address +
      "\">"
      "<a href=\"" +
      address + "\">Qalvero Ads</a>\n";
  if (auto written = writeFileDurably(forward, html); !written) {
    logLine("browser: " + written.error().message());
    return;
  }
  openInBrowser(forward.string());
}

}  // namespace qa::platform
