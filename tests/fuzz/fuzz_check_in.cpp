// The home server's check-in answer, and the test an offered update must pass
// before it is stored.

#include "app/startup.hpp"
#include "fuzz_support.hpp"
#include "update/update.hpp"

using namespace qa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto latest = readCheckInAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (latest && *latest) (void)acceptableUpdate((*latest)->update, kVersion, "https://home.example");
  return 0;
}
