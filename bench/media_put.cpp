// Times one streamed PUT of a file to a presigned address with the program's
// own upload code, for comparison with `curl -T` to the same address.
//   media_put <upload address> <file> <content type> [extra trusted roots (PEM)]
// Prints the seconds the upload took; exits 1 when it failed.

#include <chrono>
#include <cstdio>

#include "core/context.hpp"
#include "zernio/zernio.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: media_put <upload address> <file> <content type> [ca file]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto sent = qa::PutFile(qa::Context::background(), argv[1], argv[3], argv[2], argc == 5 ? argv[4] : "");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!sent) {
    std::fprintf(stderr, "media_put: %s\n", sent.error().message().c_str());
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
