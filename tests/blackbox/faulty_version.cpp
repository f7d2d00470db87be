// A newer version that fails its trial, for the roll-back tests: the same
// program with the next version text, whose entry first does what QA_FAULT
// says ("exit": ends with status 3 at start; "hang": never serves; "crash":
// a segmentation fault or access violation one second after it has served
// its first request). The real entry is main.cpp compiled as qaMain.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "app/startup.hpp"
#include "platform/platform.hpp"

namespace qa {

const char* const kVersion = QA_NEXT_VERSION;

}  // namespace qa

int qaMain(int argc, char** argv);

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const char* set = std::getenv("QA_FAULT");
  const std::string_view fault = set != nullptr ? set : "";
  if (fault == "exit") return 3;
  if (fault == "hang") {
    for (;;) std::this_thread::sleep_for(1h);
  }
  if (fault == "crash") {
    std::thread([served = qa::platform::dataDir() / "update-served"] {
      while (!std::filesystem::exists(served)) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(1s);
      volatile int* volatile nowhere = nullptr;  // a write the compiler must keep
      *nowhere = 1;
    }).detach();
  }
  return qaMain(argc, argv);
}
