// The fake outside services as a program, for the browser tests and the local
// demo. Prints one JSON line with the three base addresses and the release
// key the home fake signs with (keys as in settings.json, so the line can be
// written there as it is) and serves until SIGINT or SIGTERM.
//
//   fake_services [--https [--tls-files DIR]] [--settings-file PATH] [--offer-update VERSION]
//
// --tls-files serves the certificates of DIR (ca.pem, server.pem, server.key)
// instead of a fresh test CA's.
// --settings-file also writes the line to PATH (written completely, then
// renamed into place, so a script may wait for it to appear).
// --offer-update makes the home server offer its update bytes as VERSION.
// Each fake answers the control routes below /__fake/ (see
// FakeService::enableControl), so browser tests can script it.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_data.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/fake_update_key.hpp"

int main(int argc, char** argv) {
  qa::fakes::FakeServices::Options options;
  std::string settingsFile;
  std::string offeredVersion;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--https") {
      options.https = true;
    } else if (arg == "--tls-files" && i + 1 < argc) {
      options.tlsFiles = argv[++i];
    } else if (arg == "--settings-file" && i + 1 < argc) {
      settingsFile = argv[++i];
    } else if (arg == "--offer-update" && i + 1 < argc) {
      offeredVersion = argv[++i];
    } else {
      std::cerr << "usage: fake_services [--https [--tls-files DIR]] [--settings-file PATH] [--offer-update VERSION]\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so every thread inherits
  // the mask and sigwait below is the only one to receive them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    qa::fakes::FakeServices fakes(options);
    for (auto* service : {&fakes.zernio(), &fakes.gemini(), &fakes.home()}) service->enableControl();
    if (!offeredVersion.empty()) {
      fakes.offerUpdate(offeredVersion, std::string(qa::fakes::data::kDefaultUpdateBytes),
                        "نسخة تجريبية من الخدمة المزيفة");
    }
    nlohmann::ordered_json line = {{"zernioBase", fakes.zernio().base()},
                                   {"geminiBase", fakes.gemini().base()},
                                   {"homeBase", fakes.home().base()}};
    if (options.https) line["caFile"] = fakes.caFile();
    // The home fake signs its offers with the test release key.
    line["updateKey"] = qa::fakes::updatePublicKeyPem();
    const std::string text = line.dump();
    if (!settingsFile.empty()) {
      const std::filesystem::path target(settingsFile);
      const std::filesystem::path partial = target.string() + ".partial";
      {
        std::ofstream out(partial, std::ios::binary);
        out << text << "\n";
      }
      std::filesystem::rename(partial, target);
    }
    std::cout << text << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& e) {
    std::cerr << "fake_services: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
