#pragma once
// Installation settings: the outside base addresses and the release key
// (build defaults, which an optional settings.json in the data folder may
// override) and extra trusted roots for TLS.

#include <filesystem>
#include <string>

namespace qa {

// The release public key the program was built with (PEM), empty for none.
extern const char* const kBuildUpdateKey;

struct Settings {
  std::string zernioBase = QA_ZERNIO_BASE;
  std::string geminiBase = QA_GEMINI_BASE;
  std::string homeBase = QA_HOME_BASE;
  std::string caFile;  // PEM file of extra trusted roots; empty for none
  // The public key (PEM text) update offers must be signed with; empty: offers
  // are taken unsigned.
  std::string updateKey = kBuildUpdateKey;
  // How the program shows itself: "window", "browser" or "none".
  std::string ui = "window";
};

// Reads settings.json in `dataDir` over the build defaults. A base address
// must be https, or http on a loopback host; anything else is refused with a
// log line and the default kept. "updateKey" is PEM text or the path of a
// PEM file (relative to `dataDir`); one that cannot be read keeps the
// build's key, so a broken setting never switches the check off. "ui" is
// one of "window", "browser" and "none"; anything else is refused with a log
// line. A missing
// or unreadable file keeps all defaults.
Settings loadSettings(const std::filesystem::path& dataDir);

// True for "https://…", and for "http://…" whose host is 127.0.0.1,
// localhost or [::1].
bool acceptableBase(const std::string& address);

// True when the address's host is 127.0.0.1, localhost or [::1].
bool isLoopbackAddress(const std::string& address);

}  // namespace qa
