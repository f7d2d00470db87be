// The floor for any local HTTP answer: one small write and its reply over a
// loopback TCP connection, with no HTTP at all. Prints p50 and p99 in µs.
//   loopback_rtt [round trips]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// An echo thread and a client in the same process share one loopback connection. The client sends
// 100 bytes and waits for all of them before the next round, so one message at most is under way
// and each sample is a full round trip.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the system picks a free one; getsockname writes it back into
  // addr, which the client then connects with.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  // Started after listen, so the client's connect can queue even before accept runs.
  std::thread echo([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0 || ::write(c, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  char msg[100] = {};
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(s, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) return 1;
    // TCP keeps no message bounds, so the reply may come in pieces.
    size_t got = 0;
    while (got < sizeof msg) {
      const ssize_t n = ::read(s, msg + got, sizeof msg - got);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(s);
  // The client's socket must be closed first: that ends the echo loop's read, without which join
  // would wait forever.
  echo.join();
  std::sort(us.begin(), us.end());
  // With 20000 rounds these are indexes 10000 and 19800.
  std::printf("{\"p50\": %.1f, \"p99\": %.1f}\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}
