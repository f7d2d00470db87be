#pragma once
// Check-in with the home server and the self-update: what is portable of it.
// The swap of the executable and the start of the new copy are platform
// operations (platform::startUpdate).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace qa {

namespace net {
class Client;
}

// The largest executable an update may offer: 64 MiB.
inline constexpr std::int64_t kMaxUpdateSize = std::int64_t{64} << 20;

// Whether version text `a` is strictly newer than `b`: compared part by part
// at the dots, each part as a whole number (missing or unreadable parts count
// as 0), so 1.10 is newer than 1.9 and 1.0 equals 1.0.0.
bool newerVersion(std::string_view a, std::string_view b);

// Whether an offered update may be stored: newer than `running`, a digest of
// exactly 64 lower-case hex characters, an address below `homeBase` + "/"
// (downloads come only from the home server), and a size from 1 byte to
// 64 MiB.
bool acceptableUpdate(const Update& u, std::string_view running, std::string_view homeBase);

// An offered update with the signature the home server sent beside it
// ("signature": standard Base64 of the release key's signature; empty when
// none was sent).
struct Offer {
  Update update;
  std::string signature;
};

// Reads the home server's check-in answer: its first JSON value must be an
// object; its "latest" (an Update with its "signature", or null or missing
// for none) is returned and other keys are ignored. Outside text, read as
// every outside answer is: broken bytes in texts become U+FFFD, nesting is
// limited.
Result<std::optional<Offer>> readCheckInAnswer(std::string_view body);

// What else a check-in answer may say beside its offer. Read apart from the
// offer, and leniently: a server may add to these, and a malformed hint is
// ignored rather than failing a check-in that older programs would accept.
struct CheckInHints {
  // Versions pulled back: never kept as an offer.
  std::vector<std::string> withdrawn;
  // Seconds until the next check-in the server asks for (unclamped).
  std::optional<std::int64_t> nextCheckIn;
};
CheckInHints readCheckInHints(std::string_view body);

// Whether the offer is signed by `releaseKeyPem` for this `platform`: the
// signature covers the platform, version, size and digest, so the file the
// program would run is the one the key's holder published. With no key,
// every offer passes (a build without one takes offers unsigned).
Status offerSigned(const Offer& offer, std::string_view platform, std::string_view releaseKeyPem);

// Where the new executable is downloaded to: the running executable's path
// with ".new" appended, but only when it runs from the install folder.
Result<std::filesystem::path> updatePath();

// GETs the update's address and streams the answer into `target` + ".part"
// while hashing it (at most the offered size and one byte are read, so a
// longer body fails); with the exact size and digest the file is renamed to
// `target`. The ".part" file never outlives the call.
Status downloadUpdate(net::Client& http, const Context& ctx, const Update& u, const std::filesystem::path& target);

// Removes the ".old" file an earlier update left beside `exe`: up to 10
// tries, `sleep` for a second between them, while the previous copy still
// holds it. A file that stays is tried again at the next start.
void removeOldVersion(const std::filesystem::path& exe, const std::function<void(std::chrono::milliseconds)>& sleep);
// The same for the running executable, waiting for real; does nothing when
// the running path cannot be known.
void removeOldVersion();

// The check-in loop's waits and the update's platform steps. Left empty, each
// is the real one; tests replace them so that nothing waits fifteen minutes
// and nothing replaces the test program's own file.
struct UpdateSteps {
  std::chrono::milliseconds firstCheckIn = std::chrono::seconds(10);
  // Waits `d`, returning early when the context ends.
  std::function<void(const Context& ctx, std::chrono::milliseconds d)> wait;
  // The chance in [0, 1) that spreads each wait (checkInWait).
  std::function<double()> chance;
  // updatePath
  std::function<Result<std::filesystem::path>()> target;
  // platform::startUpdate: the step that ends this process, or an error.
  std::function<Result<std::function<void()>>(const std::filesystem::path& fresh)> swap;
};

}  // namespace qa
