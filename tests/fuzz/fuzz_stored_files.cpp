// The saved files, config.json and state.json, as the start reads them: the
// first byte picks the file. A file the program wrote must read back the
// same, or the next start would refuse its own data.

#include <cstdio>
#include <cstdlib>

#include "core/records.hpp"
#include "core/store.hpp"
#include "fuzz_support.hpp"

using namespace qa;

namespace {

template <class T>
void readBack(std::string_view text) {
  const auto read = [](const Json& j, T& r) { fromJson(j, r); };
  T first;
  if (!parseRecord(text, first, read)) return;
  const std::string written = encodeStored(first);
  T second;
  if (auto again = parseRecord(written, second, read); !again) {
    std::fprintf(stderr, "the program's own file does not read back: %s\n%s\n", again.error().message().c_str(),
                 written.c_str());
    std::abort();
  }
  if (encodeStored(second) != written) {
    std::fprintf(stderr, "the file changes when read and written again:\n%s\n%s\n", written.c_str(),
                 encodeStored(second).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    readBack<Config>(in.rest());
  } else {
    readBack<State>(in.rest());
  }
  return 0;
}
