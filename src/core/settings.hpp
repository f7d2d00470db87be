#pragma once
// Installation settings: the outside base addresses (build defaults, which an
// optional settings.json in the data folder may override) and extra trusted
// roots for TLS.

#include <filesystem>
#include <string>

namespace qa {

struct Settings {
  std::string zernioBase = QA_ZERNIO_BASE;
  std::string geminiBase = QA_GEMINI_BASE;
  std::string homeBase = QA_HOME_BASE;
  std::string caFile;  // PEM file of extra trusted roots; empty for none
};

// Reads settings.json in `dataDir` over the build defaults. A base address
// must be https, or http on a loopback host; anything else is refused with a
// log line and the default kept. A missing or unreadable file keeps all
// defaults.
Settings loadSettings(const std::filesystem::path& dataDir);

// True for "https://…", and for "http://…" whose host is 127.0.0.1,
// localhost or [::1].
bool acceptableBase(const std::string& address);

// True when the address's host is 127.0.0.1, localhost or [::1].
bool isLoopbackAddress(const std::string& address);

}  // namespace qa
