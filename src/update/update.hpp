#pragma once
// Check-in with the home server and the self-update: what is portable of it.
// The swap of the executable and the start of the new copy are platform
// operations (platform::startUpdate).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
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
  // The second signature ("signature2"; none in offers made before it
  // existed) and the facts it covers as the answer states them. They count
  // only once it verifies, and a program that understands it requires it
  // to verify whenever it is there.
  std::optional<std::string> signature2;
  std::string keyId;  // "keyId": the id of the key that signed both
  bool critical = false;
};

// A release key vouched for by another one: the answer's "keys" and the
// remembered keys (kTrustedKeysFile) are lists of these.
struct Endorsement {
  std::string pem;         // the endorsed key (SubjectPublicKeyInfo PEM)
  std::string endorsedBy;  // the endorsing key's id
  std::string signature;   // Base64 DER signature of offer::endorsementText by the endorsing key
};

// The release keys a program trusts, by key id.
using TrustedKeys = std::map<std::string, std::string>;

// The file in the data folder that remembers the endorsements that made a
// key trusted, as {"keys": [{"pem", "endorsedBy", "signature"}, ...]}, so a
// key stays trusted when a later answer no longer carries its endorsement.
inline constexpr const char* kTrustedKeysFile = "update-keys.json";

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

// The check-in answer's "keys". They never fail a check-in: a "keys" that is
// no list, or an entry that is not an object of three texts, is left out.
std::vector<Endorsement> readAnswerKeys(std::string_view body);

// `rootPem` (the build's key; none when empty; a text that is no P-256 key
// is kept under an empty id, so offers fail on it) and every key reached from it
// through endorsements, each checked with a key already trusted, in any
// order and however long the chain. An endorsement whose signature fails is
// a broken link: nothing behind it is trusted through it. `used` receives the
// endorsements that made a key trusted, in the order they did.
TrustedKeys trustedKeys(std::string_view rootPem, const std::vector<Endorsement>& endorsements,
                        std::vector<Endorsement>* used = nullptr);

// The endorsements in kTrustedKeysFile (none when the file is missing or
// unreadable: the build's key alone is still trusted), and their writing.
std::vector<Endorsement> loadEndorsements(const std::filesystem::path& file);
Status saveEndorsements(const std::filesystem::path& file, const std::vector<Endorsement>& endorsements);

// Whether the offer is signed by a trusted key for this `platform`, and then
// whether it is critical. With "signature2": "keyId" must name a trusted
// key, "signature2" must verify over offer::signedText2 with the answer's
// "critical", and "signature" over the first text, both by that key; the
// offer is critical as signed. Without it, "signature" must verify by a
// trusted key and the offer is not critical. With no trusted key, every offer
// passes and none is critical (a build without a key takes offers unsigned).
Result<bool> offerSigned(const Offer& offer, std::string_view platform, const TrustedKeys& trusted);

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
  // The clock a critical offer's 24 hours are counted on.
  std::function<Instant()> now;
};

// How long a critical offer waits for the next start before it is installed
// without the button all the same.
inline constexpr std::chrono::hours kCriticalWait{24};

// The file in the data folder that says a critical offer was stored and not
// yet installed: {"version": "<version>", "storedAt": <Unix seconds>}. The
// next start of the program installs such an offer as soon as a check-in
// brings it again (so a release withdrawn meanwhile is never installed).
inline constexpr const char* kCriticalFile = "update-critical.json";

}  // namespace qa
