// Cold start: from exec of the program to the first 200 on GET / with the
// session cookie, the way the window's first load goes. Measured without any
// runtime of its own in the way. Prints the median in ms.
//   cold_start <program> [runs]   (HOME/XDG variables come from the caller)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Each run spawns the program, waits for the first line it prints, takes the port and token from
// it, trades the token for a session cookie and loads the page with that cookie. The clock covers
// all of this, from just before the spawn until the page's connection ends. Runs go one after
// another, and each process is ended and reaped before the next starts.
extern char** environ;

namespace {

// Reads until the peer closes, so the request must ask for Connection: close; on a connection kept
// alive the loop would go on waiting. A failed connect or short write gives an empty string.
std::string exchange(int port, const std::string& request) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(s);
  return answer;
}

double once(const char* program) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  char* argv[] = {const_cast<char*>(program), nullptr};
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::exit(1);
  ::close(out[1]);
  // The blocking read is also the wait for the program to come up, so no polling interval blurs
  // the time.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const auto at = line.find("127.0.0.1:");
  const auto q = line.find("/?t=");
  if (at == std::string::npos || q == std::string::npos) {
    std::fprintf(stderr, "unexpected line: %s\n", line.c_str());
    std::exit(1);
  }
  const int port = std::atoi(line.c_str() + at + 10);
  const std::string token = line.substr(q + 4);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string redirect =
      exchange(port, "GET /?t=" + token + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  // Keeps name=value up to the first semicolon, without the attributes, as a Cookie header wants
  // it.
  const auto ck = redirect.find("qalvero_ads_session_" + std::to_string(port) + "=");
  const std::string cookie = redirect.substr(ck, redirect.find(';', ck) - ck);
  const std::string page =
      exchange(port, "GET / HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\nConnection: close\r\n\r\n");
  const auto t1 = std::chrono::steady_clock::now();
  if (page.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "page did not answer 200\n");
    std::exit(1);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(once(argv[1]));
  std::sort(ms.begin(), ms.end());
  // With 20 runs this is index 10, the upper of the two middle times.
  std::printf("%.2f\n", ms[ms.size() / 2]);
}
