#pragma once
// The release store: one folder per platform and version under
// <data>/releases, holding the executable and its release.json (size,
// digest, signature, notes, rollout share). release.json is written last, so
// a release exists only once its file is complete; a store copied to another
// machine file-first, description-last is never seen half-made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "home/check_in.hpp"

namespace qa::home {

// The program refuses offers outside 1 byte … 64 MiB, so publishing one would
// only make every check-in offer something unusable.
inline constexpr std::int64_t kMaxReleaseSize = std::int64_t{64} << 20;

// Why and when a release stopped being offered: by hand (`withdraw`) or by
// the server itself when too many of its updates rolled back.
struct Withdrawal {
  std::int64_t at = 0;  // Unix seconds
  std::string reason;
};

struct Release {
  std::string platform;
  std::string version;
  std::string name;  // the executable's file name, also the last part of its address
  std::int64_t size = 0;
  std::string sha256;     // 64 lower-case hex characters
  std::string signature;  // standard Base64 of the DER signature of the signed text
  // The second signature (offer::signedText2) and the facts it covers; empty
  // in releases published before it existed.
  bool critical = false;
  std::string keyId;
  std::string signature2;
  std::string notes;
  int rollout = 100;  // share of installations offered it, 0–100
  std::string published;
  // Never offered again once set; listed in the answers' "withdrawn".
  std::optional<Withdrawal> withdrawn{};
};

// An endorsement of a newer release key by an older one, as written by
// `endorse` into <data>/keys/<endorsed key id>.json and handed out to every
// program as it is.
struct Endorsement {
  std::string pem;
  std::string endorsedBy;
  std::string signature;
};

struct PublishOptions {
  std::string platform;
  std::string version;
  std::filesystem::path key;  // the private release key (PEM)
  std::string notes;
  int rollout = 100;
  std::filesystem::path file;
  bool critical = false;  // installed without the owner's button (signed in signature2)
};

// Letters, digits, ".", "_" and "-", not beginning with "."; so the name goes
// into an address as it is and can never leave its folder.
bool validReleaseName(std::string_view name);

// Reads a rollout share ("0" … "100").
Result<int> parseRollout(std::string_view text);

std::filesystem::path releaseFolder(const std::filesystem::path& data, std::string_view platform,
                                    std::string_view version);

// Copies the file into the store while hashing it, signs it and writes its
// release.json. Refuses a version that equals one already published for that
// platform (1.0 equals 1.0.0): a release is never replaced, since programs may
// be downloading it.
Result<Release> publish(const std::filesystem::path& data, const PublishOptions& options);

// Changes the share of a published release.
Status setRollout(const std::filesystem::path& data, std::string_view platform, std::string_view version, int rollout);

// Withdraws a published release: share 0 and a "withdrawn" record in its
// release.json, written atomically. Every other field of the file is kept as
// it was. Withdrawing one already withdrawn keeps the first record.
Status withdraw(const std::filesystem::path& data, std::string_view platform, std::string_view version,
                const Withdrawal& why);

struct Catalogue {
  std::vector<Release> releases;
  // Releases skipped: a broken release.json, or a file missing or of another
  // size than described (a store still being copied).
  std::vector<std::string> problems;
};
Catalogue loadCatalogue(const std::filesystem::path& data);

// Every endorsement in <data>/keys, in file-name order; `problems` gets the
// files skipped.
std::vector<Endorsement> loadEndorsements(const std::filesystem::path& data, std::vector<std::string>& problems);

// The bucket 0–99 of an installation for one release: the first eight bytes
// of SHA-256("<id>\n<platform>\n<version>") as a big-endian number, modulo 100.
// The same installation always lands in the same bucket for a release, so it
// never flips between answers as the share grows; the version takes part so
// that the early share of each release is another set of installations.
int rolloutBucket(std::string_view id, std::string_view platform, std::string_view version);

// The newest release of the check-in's platform that is newer than its
// version, not withdrawn, and whose share includes it; none otherwise.
std::optional<Release> chooseOffer(const std::vector<Release>& releases, const CheckIn& c);

// The offer as the program reads it (version, url, sha256, size, notes,
// signature, then critical, keyId and signature2 when the release has them),
// the address being <publicUrl>/releases/<platform>/<version>/<name>.
nlohmann::ordered_json offerJson(const Release& r, std::string_view publicUrl);

}  // namespace qa::home
