// The program's entry: start the process, bind the local server, load the
// saved data, start the background work and the server, then give the main
// thread to the window until it closes.

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "platform/end_process.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "update/trial.hpp"

namespace {

void warn(const std::string& text) { qa::platform::ask(text, qa::platform::Icon::Warning, qa::platform::Buttons::Ok); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qa;
  platform::prepareProcess();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto start = platformStart(args);
  if (!start) {
    warn("Could not start: " + start.error().message());
    qa::platform::endProcessNow();
  }

  // This copy holds the single-instance lock, so no copy of ours has the
  // port: a refusal is the system's (no descriptors left, no loopback), and
  // the user must hear of it.
  auto listener = Listener::open(start->listenHost, 0);
  if (!listener) {
    log::line("listen: " + listener.error().message());
    warn("Could not start: " + listener.error().message());
    qa::platform::endProcessNow(1);
  }
  const std::string port = std::to_string((*listener)->port());
  const std::string pageAddress = "http://127.0.0.1:" + port + "/?t=" + start->token;

  auto app = NewApp(start->dataDir, start->settings);
  if (!app) {
    warn("Could not read saved data: " + app.error().message());
    qa::platform::endProcessNow();
  }
  App& a = **app;
  removeLeftoverUploads(start->dataDir);
  a.token = start->token;
  a.port = port;
  if (start->onTrial) a.firstServed = [dir = start->dataDir] { markServed(dir); };

  // The background loops start before the server takes its first request and
  // run for the rest of the process.
  std::thread([&a] { a.dailyLoop(Context::background()); }).detach();
  std::thread([&a] { a.homeLoop(Context::background()); }).detach();

  // Standard output carries the one headless line and nothing else.
  std::thread([&a, l = std::move(*listener)] {
    const Error err = l->serve(a.routes());
    log::line("serve: " + err.message());
    (void)std::fprintf(stderr, "%s\n", err.message().c_str());
  }).detach();

  platform::runUI(pageAddress, windowFailureMessage(), [&a, port](std::function<void()> spent) -> std::string {
    auto code = makeSessionToken();
    if (!code) return {};
    a.onceCode->issue(*code, std::move(spent));
    return "http://127.0.0.1:" + port + "/?once=" + *code;
  });
  qa::platform::endProcessNow();
}
