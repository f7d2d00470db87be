// qalvero-home: the maker's home server and its tools. Every command works on
// one data folder (the release store and, by default, the SQLite database).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "home/home_server.hpp"
#include "home/releases.hpp"
#include "home/service.hpp"
#include "home/signing.hpp"
#include "home/store.hpp"
#include "platform/open_files.hpp"
#include "update/update.hpp"

namespace {

using namespace qa;
using namespace qa::home;

// Printed to stderr by usage() after the problem, and to stdout by main for help or an empty
// command line. The options named here and the `valued` table in main are kept by hand: an option
// added to one needs adding to the other.
constexpr const char* kUsage =
    "usage:\n"
    "  qalvero-home keygen PRIVATE.pem PUBLIC.pem\n"
    "  qalvero-home publish --data DIR --platform P --version V --key PRIVATE.pem [--notes T] [--rollout N]\n"
    "                       [--critical] FILE\n"
    "  qalvero-home endorse --data DIR --key OLD.pem NEW.pub.pem\n"
    "  qalvero-home rollout --data DIR --platform P --version V N\n"
    "  qalvero-home withdraw --data DIR --platform P --version V [--reason T]\n"
    "  qalvero-home serve --data DIR --listen HOST:PORT --public-url URL [--db postgresql://...] [--db-connections N]\n"
    "                     [--next-check-in SECONDS]\n"
    "  qalvero-home stats --data DIR [--db postgresql://...] [--json]\n"
    "  qalvero-home prune --data DIR [--db postgresql://...] [--days N]\n";

// Exit statuses: 0 done, 1 the work failed, 2 the command line is wrong.
int usage(const std::string& problem) {
  (void)std::fprintf(stderr, "qalvero-home: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// For work that went wrong after a well-formed command line: only the message is printed, without
// the usage text that would bury it.
int failed(const Error& e) {
  (void)std::fprintf(stderr, "qalvero-home: %s\n", e.message().c_str());
  return 1;
}

// The command line after the command word, as parse() leaves it. Commands read it and do their own
// checks on which options are required and how many positional words they take.
struct Args {
  // Keyed by name without the dashes. An option given twice keeps its last value, since parse()
  // assigns over the first.
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool json = false;
  bool critical = false;

  // Gives an empty string for an option that is absent, so absent and "--name=" look alike here.
  // Code that has to tell them apart asks options.contains() instead, as serve does for
  // --db-connections.
  std::string get(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// "--name value" or "--name=value" for the options in `valued`; "--json" and
// "--critical" are the only flags.
std::optional<Args> parse(const std::vector<std::string>& argv, const std::vector<std::string>& valued,
                          std::string& problem) {
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A word with a single dash counts as positional, so "-5" reaches the command and is judged
    // there, for example by parseRollout.
    if (!arg.starts_with("--")) {
      a.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=', so "--notes=a=b" gives the name "notes" and the value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A flag is matched only without a value: "--json=1" falls through to the lookup below and is
    // refused as an unknown option, because no command lists "json" there.
    if (name == "json" && !value) {
      a.json = true;
      continue;
    }
    if (name == "critical" && !value) {
      a.critical = true;
      continue;
    }
    // Checked before the next word is consumed, so an unknown option is reported under its own
    // name and not as one that lacks a value.
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) {
      problem = "unknown option --" + name;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argv.size()) {
        problem = "--" + name + " needs a value";
        return std::nullopt;
      }
      // Takes the next word whatever it looks like, even one beginning with "--", and moves i past
      // it so that it is not read again as an option or a file.
      value = argv[++i];
    }
    a.options[name] = *value;
  }
  return a;
}

// Names the first absent option in the order given, or nothing when all are there. An empty value
// counts as absent, so "--key=" is refused too.
std::optional<std::string> missing(const Args& a, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (a.get(n).empty()) return std::string("--") + n + " is required";
  }
  return std::nullopt;
}

// Gets the raw words, since main calls it before parse(). The order matters: the private key's
// path first, then the public one's.
int keygen(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return usage("keygen takes two files");
  if (auto s = makeKeyPair(argv[0], argv[1]); !s) return failed(s.error());
  std::printf("made %s (private, owner-only) and %s (public)\n", argv[0].c_str(), argv[1].c_str());
  return 0;
}

// Turns the options into PublishOptions and leaves the checks of platform, version and file to
// publish(). A bad platform therefore ends with status 1, while a bad rollout, parsed here, ends
// with 2.
int publishCommand(const Args& a) {
  if (auto m = missing(a, {"data", "platform", "version", "key"})) return usage(*m);
  if (a.positional.size() != 1) return usage("publish takes one file");
  PublishOptions o;
  o.platform = a.get("platform");
  o.version = a.get("version");
  o.key = a.get("key");
  o.notes = a.get("notes");
  o.critical = a.critical;
  o.file = a.positional[0];
  // Without --rollout the default in PublishOptions stands. Asking contains() and not get() means
  // that an empty "--rollout=" goes to the parser and is not taken for absent.
  if (a.options.contains("rollout")) {
    auto n = parseRollout(a.get("rollout"));
    if (!n) return usage(n.error().message());
    o.rollout = *n;
  }
  auto r = publish(a.get("data"), o);
  if (!r) return failed(r.error());
  std::printf("published %s %s: %s, %lld bytes, sha256 %s, rollout %d%%%s\n", r->platform.c_str(), r->version.c_str(),
              r->name.c_str(), static_cast<long long>(r->size), r->sha256.c_str(), r->rollout,
              r->critical ? ", critical" : "");
  return 0;
}

// Two different keys are at play: --key names the old one, which does the endorsing, and the
// positional word is the file of the new public key.
int endorseCommand(const Args& a) {
  if (auto m = missing(a, {"data", "key"})) return usage(*m);
  if (a.positional.size() != 1) return usage("endorse takes the new public key's file");
  auto file = endorseKey(a.get("data"), a.get("key"), a.positional[0]);
  if (!file) return failed(file.error());
  std::printf("endorsed %s: %s\n", a.positional[0].c_str(), file->string().c_str());
  return 0;
}

// The share is a positional word, not an option, and goes through the same parseRollout as
// publish's --rollout, so both accept the same range.
int rolloutCommand(const Args& a) {
  if (auto m = missing(a, {"data", "platform", "version"})) return usage(*m);
  if (a.positional.size() != 1) return usage("rollout takes the share, 0 to 100");
  auto n = parseRollout(a.positional[0]);
  if (!n) return usage(n.error().message());
  if (auto s = setRollout(a.get("data"), a.get("platform"), a.get("version"), *n); !s) return failed(s.error());
  std::printf("%s %s: rollout %d%%\n", a.get("platform").c_str(), a.get("version").c_str(), *n);
  return 0;
}

int withdrawCommand(const Args& a) {
  if (auto m = missing(a, {"data", "platform", "version"})) return usage(*m);
  if (!a.positional.empty()) return usage("withdraw takes no file");
  // An empty --reason gets the default text as well, so the release's description always carries
  // some reason for a withdrawal made here.
  const std::string reason = a.get("reason").empty() ? std::string("withdrawn by hand") : a.get("reason");
  if (auto s = withdraw(a.get("data"), a.get("platform"), a.get("version"), Withdrawal{unixNow(), reason}); !s) {
    return failed(s.error());
  }
  std::printf("%s %s: withdrawn (%s)\n", a.get("platform").c_str(), a.get("version").c_str(), reason.c_str());
  return 0;
}

// "HOST:PORT", the host in brackets for IPv6 ("[::1]:8080").
std::optional<std::pair<std::string, std::uint16_t>> hostPort(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: in "[::1]:8080"
  // it is the one after the bracket. A colon at position 0 means there is no host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  // Brackets belong to the written form only: "[::1]" becomes "::1". serve() puts them back when
  // it prints the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // Only digits are let through, so strtol sees no sign or space, and at most five of them, so the
  // number is at most 99999 and cannot overflow a long. The range check below then refuses 65536
  // to 99999. Port 0 passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long n = std::strtol(port.c_str(), nullptr, 10);
  if (n > 65535) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(n)};
}

// Checks the whole command line before it touches the system, then raises the descriptor limit,
// opens the store, builds the service on it and opens the listener last. Wrong options end with
// status 2; a store or a port that cannot be opened ends with 1. After that it stays in run()
// until the server stops.
int serve(const Args& a) {
  if (auto m = missing(a, {"data", "listen", "public-url"})) return usage(*m);
  const auto listen = hostPort(a.get("listen"));
  if (!listen) return usage("--listen must be HOST:PORT");
  auto url = normalisePublicUrl(a.get("public-url"));
  if (!url) return usage(url.error().message());
  // The size of the PostgreSQL pool. With SQLite the value is still checked but has no effect.
  int connections = 8;
  if (a.options.contains("db-connections")) {
    const auto n = decimalInteger(a.get("db-connections"));
    if (!n || *n < 1 || *n > 1000) return usage("--db-connections must be from 1 to 1000");
    connections = static_cast<int>(*n);
  }
  // Only the folder and the URL are set here; the check-in interval and the number of writers are
  // changed below, before the options are moved into the service.
  ServiceOptions options{a.get("data"), *url};
  if (a.options.contains("next-check-in")) {
    const auto n = decimalInteger(a.get("next-check-in"));
    if (!n || *n < 300 || *n > 86'400) return usage("--next-check-in must be from 300 to 86400 seconds");
    options.nextCheckIn = *n;
  }
  // Every connection is a descriptor: the limit goes as high as the system
  // lets this process take it, and the cap of connections stays below it
  // by what the database, the release files and the log need.
  constexpr std::uint64_t kReserved = 256;
  // The figure assumed when the limit cannot be raised or read; the failure is logged and the
  // server starts all the same.
  std::uint64_t descriptors = 1024;
  if (auto limit = platform::raiseOpenFileLimit(); limit) {
    descriptors = limit->now;
  } else {
    logLine("open files limit: " + limit.error().message());
  }
  // A warning only: the server still runs, with the smaller cap worked out below.
  if (descriptors < 4096) {
    logLine("open files limit is " + std::to_string(descriptors) +
            ": too few for many connections (raise the hard limit, docs/home.md)");
  }
  HomeServerLimits limits;
  // With 1024 descriptors the cap is 1024 - 256 = 768. At 512 or fewer the reserve would eat half
  // or more, so the cap is half instead: 400 gives 200. The subtraction is thus never reached with
  // a value that would wrap below zero. A million is the ceiling however high the limit is.
  limits.maxConnections = static_cast<std::size_t>(
      std::min<std::uint64_t>(descriptors > 2 * kReserved ? descriptors - kReserved : descriptors / 2, 1'000'000));
  // hardware_concurrency() may return 0 when the number is not known; the floor of 2 covers that
  // and single-core machines.
  limits.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // The writers take at most the pool's connections; SQLite writes one at a
  // time anyway.
  options.recorder.writers = a.get("db").empty() ? 1 : std::max(1, connections / 2);

  // Half of the pool went to the writers above, so with 8 connections 4 write at once and the
  // others stay free for the rest of the store's work. With one connection the half rounds down to
  // 0 and max() makes it 1.
  auto store = a.get("db").empty() ? openSqlite(a.get("data")) : openPostgres(a.get("db"), connections);
  if (!store) return failed(store.error());
  // Shared because the handler passed to run() below keeps its own reference. `options` and the
  // store are moved from here and must not be used afterwards.
  auto service = std::make_shared<Service>(std::move(options), std::move(*store));
  auto listener = HomeServer::open(listen->first, listen->second, limits);
  if (!listener) return failed(listener.error());
  // A colon in the host can only mean IPv6 here, and such a host needs its brackets in a URL, or
  // its last group would read as the port.
  const std::string host = listen->first.find(':') != std::string::npos ? "[" + listen->first + "]" : listen->first;
  // The one line a supervisor or a test waits for; the port is the real one
  // when 0 was asked.
  std::printf("qalvero-home serving at http://%s:%u\n", host.c_str(), static_cast<unsigned>((*listener)->port()));
  (void)std::fflush(stdout);
  (*listener)->run([service](ServerRequest& req, ServerResponse& res) { service->handle(req, res); }, true);
  // The check-ins already answered are written before the end.
  const std::int64_t waiting = static_cast<std::int64_t>(service->recorder().waiting());
  // Counts the queue alone: a batch that a writer has already taken out is being written but is
  // not in this number.
  if (waiting > 0) logLine("stopping: writing " + std::to_string(waiting) + " queued check-ins");
  return 0;
}

// Gives the time to keep in seconds. Without --days it is kDefaultKeep, the same span that stats
// uses for its cutoff; with "--days 30" it is 30 * kSecondsPerDay.
Result<UnixSeconds> keepDays(const Args& a) {
  if (!a.options.contains("days")) return kDefaultKeep;
  const auto n = decimalInteger(a.get("days"));
  if (!n || *n < 1 || *n > 36'500) return fail("--days must be a whole number of days from 1 to 36500");
  return *n * kSecondsPerDay;
}

// Deletes for good, so the options are checked first and the store is opened only when they are
// right.
int prune(const Args& a) {
  if (auto m = missing(a, {"data"})) return usage(*m);
  auto keep = keepDays(a);
  if (!keep) return usage(keep.error().message());
  // With --db the check-ins are not in the folder, so the file is looked for only when SQLite is
  // meant.
  if (a.get("db").empty() && !std::filesystem::exists(std::filesystem::path(a.get("data")) / "home.sqlite")) {
    return failed(Error(a.get("data") + ": no check-ins database here (is it the folder serve uses?)"));
  }
  auto store = openStore(a.get("data"), a.get("db"));
  if (!store) return failed(store.error());
  // The cutoff is a moment, not a span: now less the time to keep. Everything last seen before it
  // goes.
  auto removed = (*store)->prune(unixNow() - *keep);
  if (!removed) return failed(removed.error());
  // Divided back into days so that the message is also right when the default was used and no
  // number was typed.
  std::printf("removed %lld installations not seen for %lld days\n", static_cast<long long>(*removed),
              static_cast<long long>(*keep / kSecondsPerDay));
  return 0;
}

// A release of the store or of the outcomes (or both), for `stats`.
struct ReleaseRow {
  // Platform and version together identify a row; releaseRows() matches outcomes to releases on
  // the two.
  std::string platform;
  std::string version;
  int rollout = -1;  // -1: outcomes of a version not in this store
  // This count and the next two fields come from the outcomes alone and stay zero or empty for a
  // release that nobody has reported on.
  std::int64_t installed = 0;
  std::int64_t rolledBack = 0;
  std::vector<std::string> reasons{};
  // Filled from the release store only, so a row made from outcomes alone never shows as
  // withdrawn.
  std::optional<Withdrawal> withdrawn{};
};

// Joins the two lists so that nothing on either side is lost: a release without outcomes keeps
// zero counts, and outcomes without a release get a row of their own with rollout -1. Versions are
// matched as exact text.
std::vector<ReleaseRow> releaseRows(const std::vector<Release>& releases, const std::vector<OutcomeCount>& outcomes) {
  std::vector<ReleaseRow> rows;
  for (const Release& r : releases) rows.push_back({r.platform, r.version, r.rollout, 0, 0, {}, r.withdrawn});
  for (const OutcomeCount& o : outcomes) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const ReleaseRow& r) { return r.platform == o.platform && r.version == o.version; });
    // insert() may move the whole vector, so `it` is taken from its return value; an iterator from
    // before the call would no longer be valid.
    if (it == rows.end()) it = rows.insert(rows.end(), ReleaseRow{o.platform, o.version});
    it->installed = o.installed;
    it->rolledBack = o.rolledBack;
    it->reasons = o.reasons;
  }
  // Platforms in alphabetical order and, within each, the newest version first. stats() sorts its
  // version counts the same way, so the two tables read alike.
  std::sort(rows.begin(), rows.end(), [](const ReleaseRow& x, const ReleaseRow& y) {
    if (x.platform != y.platform) return x.platform < y.platform;
    return newerVersion(x.version, y.version);
  });
  return rows;
}

// Gathers everything before it prints: counts per version and outcomes from the database, releases
// from the folder. A failure in either query therefore leaves no half-written output, which
// matters to a program that reads the JSON.
int stats(const Args& a) {
  if (auto m = missing(a, {"data"})) return usage(*m);
  // A mistyped folder must not quietly get an empty database of its own.
  if (a.get("db").empty() && !std::filesystem::exists(std::filesystem::path(a.get("data")) / "home.sqlite")) {
    return failed(Error(a.get("data") + ": no check-ins database here (is it the folder serve uses?)"));
  }
  auto store = openStore(a.get("data"), a.get("db"));
  if (!store) return failed(store.error());
  auto rows = (*store)->stats(unixNow(), unixNow() - kDefaultKeep);
  if (!rows) return failed(rows.error());
  auto outcomes = (*store)->outcomes();
  if (!outcomes) return failed(outcomes.error());
  // The catalogue always comes from --data, even when --db points elsewhere. A release that
  // loadCatalogue turned down shows up here only if it has outcomes, and then as not in the store.
  const auto releases = releaseRows(loadCatalogue(a.get("data")).releases, *outcomes);
  std::sort(rows->begin(), rows->end(), [](const VersionCount& x, const VersionCount& y) {
    if (x.platform != y.platform) return x.platform < y.platform;
    return newerVersion(x.version, y.version);
  });
  // Only the three counts are used; platform and version stay empty, and the table prints "all" in
  // their place.
  VersionCount total;
  for (const auto& r : *rows) {
    total.installations += r.installations;
    total.activeDay += r.activeDay;
    total.activeWeek += r.activeWeek;
  }
  if (a.json) {
    // The ordered type keeps the keys in the order they are added, so the output has the same
    // layout on each run.
    nlohmann::ordered_json j;
    j["installations"] = total.installations;
    j["activeDay"] = total.activeDay;
    j["activeWeek"] = total.activeWeek;
    // Set to an array explicitly, so that with no rows the output has [] and not a missing key.
    j["versions"] = nlohmann::ordered_json::array();
    for (const auto& r : *rows) {
      j["versions"].push_back({{"platform", r.platform},
                               {"version", r.version},
                               {"installations", r.installations},
                               {"activeDay", r.activeDay},
                               {"activeWeek", r.activeWeek}});
    }
    j["releases"] = nlohmann::ordered_json::array();
    for (const auto& r : releases) {
      // Stays null for a release that is not withdrawn, so the key is present in each entry. A
      // version that is not in the store keeps its rollout of -1 here, unlike in the table.
      nlohmann::ordered_json w = nullptr;
      if (r.withdrawn) w = {{"at", r.withdrawn->at}, {"reason", r.withdrawn->reason}};
      j["releases"].push_back({{"platform", r.platform},
                               {"version", r.version},
                               {"rollout", r.rollout},
                               {"installed", r.installed},
                               {"rolledBack", r.rolledBack},
                               {"reasons", r.reasons},
                               {"withdrawn", w}});
    }
    std::printf("%s\n", j.dump(2).c_str());
    return 0;
  }
  // The widths repeat in the rows and in the total below; change them together or the columns
  // drift apart.
  std::printf("%-9s %-14s %13s %10s %11s\n", "platform", "version", "installations", "active day", "active week");
  for (const auto& r : *rows) {
    std::printf("%-9s %-14s %13lld %10lld %11lld\n", r.platform.c_str(), r.version.c_str(),
                static_cast<long long>(r.installations), static_cast<long long>(r.activeDay),
                static_cast<long long>(r.activeWeek));
  }
  std::printf("%-9s %-14s %13lld %10lld %11lld\n", "all", "", static_cast<long long>(total.installations),
              static_cast<long long>(total.activeDay), static_cast<long long>(total.activeWeek));
  // Ends here with no second heading when there is neither a release nor an outcome to list.
  if (releases.empty()) return 0;
  std::printf("\n%-9s %-14s %7s %9s %11s  %s\n", "platform", "release", "rollout", "installed", "rolled back", "state");
  for (const auto& r : releases) {
    // The later test wins: a withdrawn release shows its reason, not "offered". A rollout of 0
    // without a withdrawal still reads "offered", with 0% beside it.
    std::string state = r.rollout < 0 ? std::string("not in the store") : "offered";
    if (r.withdrawn) state = "withdrawn: " + r.withdrawn->reason;
    // The -1 of a version that is not in the store is shown as 0%; the state column tells the two
    // cases apart. "%6d%%" fills the seven places of the heading.
    std::printf("%-9s %-14s %6d%% %9lld %11lld  %s\n", r.platform.c_str(), r.version.c_str(), std::max(r.rollout, 0),
                static_cast<long long>(r.installed), static_cast<long long>(r.rolledBack), state.c_str());
    for (const auto& reason : r.reasons) std::printf("%26s latest roll-back: %s\n", "", reason.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program's name. argc may be 0, and then the range is empty and does not begin past
  // its end.
  const std::vector<std::string> all(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (all.empty() || all[0] == "--help" || all[0] == "help") {
    std::printf("%s", kUsage);
    // Asking for help is a success; giving no command is a wrong command line, though both print
    // the same text.
    return all.empty() ? 2 : 0;
  }
  const std::string& command = all[0];
  const std::vector<std::string> rest(all.begin() + 1, all.end());
  // Handled ahead of the table because it takes no options; its two words must not go through
  // parse().
  if (command == "keygen") return keygen(rest);

  // The options that take a value, per command. It is also the list of commands: one missing here
  // is refused as unknown before the dispatch below.
  static const std::map<std::string, std::vector<std::string>> valued = {
      {"publish", {"data", "platform", "version", "key", "notes", "rollout"}},
      {"endorse", {"data", "key"}},
      {"rollout", {"data", "platform", "version"}},
      {"withdraw", {"data", "platform", "version", "reason"}},
      {"serve", {"data", "listen", "public-url", "db", "db-connections", "next-check-in"}},
      {"stats", {"data", "db"}},
      {"prune", {"data", "db", "days"}},
  };
  const auto it = valued.find(command);
  if (it == valued.end()) return usage("unknown command " + command);
  std::string problem;
  const auto args = parse(rest, it->second, problem);
  if (!args) return usage(problem);
  // parse() accepts both flags for any command, so the ones that do not know them refuse them here
  // and do not ignore them silently.
  if (args->json && command != "stats") return usage("--json is an option of stats only");
  if (args->critical && command != "publish") return usage("--critical is an option of publish only");
  if (command == "publish") return publishCommand(*args);
  if (command == "endorse") return endorseCommand(*args);
  if (command == "rollout") return rolloutCommand(*args);
  if (command == "withdraw") return withdrawCommand(*args);
  if (command == "serve") return serve(*args);
  if (command == "prune") return prune(*args);
  // Only stats is left, since the table has already refused other names. A new command needs a
  // line above this one as well as an entry in the table, or it would run stats.
  return stats(*args);
}
