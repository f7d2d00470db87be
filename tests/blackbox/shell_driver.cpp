// Drives the shell's operations directly, so that the window tests can show
// a page of their own (the program always shows its embedded page) and
// choose when the reveal timer fires.
//
//   shell_driver window <address> <reveal seconds>   splash, then the window; exits 0 when it closes
//   shell_driver raise                               asks the running driver to come forward
//   shell_driver ask <icon> <buttons> <preselected> <text>   prints ok, yes or no

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "platform/linux/linux_ui.hpp"
#include "platform/platform.hpp"

namespace p = qa::platform;

int main(int argc, char** argv) {
  p::prepareProcess();
  const std::vector<std::string> a(argv + 1, argv + argc);
  const auto dataDir = p::dataDir();
  (void)p::makeOwnerOnlyDirs(dataDir);
  if (a.size() == 3 && a[0] == "window") {
    qa::log::open(dataDir / "qalvero.log");
    p::setLogWriter([](std::string_view line) { qa::log::line(line); });
    (void)p::acquireSingleInstance(dataDir, false);
    p::startSplash("جارٍ فتح البرنامج...");
    p::runWindow(a[1], qa::windowFailureMessage(), std::chrono::seconds(std::stoi(a[2])));
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (a.size() == 1 && a[0] == "raise") {
    p::showRunningInstance(dataDir);
    return 0;
  }
  if (a.size() == 5 && a[0] == "ask") {
    const p::Icon icon = a[1] == "information" ? p::Icon::Information : p::Icon::Warning;
    const p::Buttons buttons = a[2] == "yesno" ? p::Buttons::YesNo : p::Buttons::Ok;
    const p::Answer pre = a[3] == "yes" ? p::Answer::Yes : p::Answer::No;
    const p::Answer got = p::ask(a[4], icon, buttons, pre);
    std::printf("%s\n", got == p::Answer::Yes ? "yes" : got == p::Answer::No ? "no" : "ok");
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::fprintf(stderr, "usage: shell_driver window|raise|ask ...\n");
  return 2;
}
