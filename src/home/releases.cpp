/*
 * Keeps the release store on disk and decides which release an installation is offered. Each
 * release is a folder under releases/PLATFORM/VERSION with the program file and a release.json,
 * and that description, written last, is what makes the release exist. Publishing copies, hashes
 * and signs; later changes rewrite only the description. Loading reads the folders back, checks
 * each one and sets the bad ones aside as problems, and the choice of an offer works on the list
 * that results. There is no state in memory between calls: the folder is the only record.
 */
#include "home/releases.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/instant.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "home/signing.hpp"
#include "platform/platform.hpp"
#include "update/update.hpp"

namespace qa::home {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Its presence marks a finished release: publish() writes it last and loadCatalogue() skips a
// folder without it. validReleaseName() refuses the name so that a program file cannot take its
// place.
constexpr const char* kDescription = "release.json";

void makeReadable(const fs::path& p) {
  // release.json is written owner-only by writeFileAtomic; a serving
  // instance may run as another user than the one who publishes.
  std::error_code ec;
  // Sets the mode to exactly 0644. An error is dropped, since the description itself is already
  // written.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
}

// The form that readDescription() reads back; a field added here needs reading there too.
std::string describe(const Release& r) {
  OrderedJson j;
  j["platform"] = r.platform;
  j["version"] = r.version;
  j["name"] = r.name;
  j["size"] = r.size;
  j["sha256"] = r.sha256;
  j["signature"] = r.signature;
  j["notes"] = r.notes;
  j["rollout"] = r.rollout;
  j["published"] = r.published;
  // The three fields are written together or not at all, and offerJson() follows the same rule. A
  // description without them reads back as not critical with both texts empty.
  if (!r.signature2.empty()) {
    j["critical"] = r.critical;
    j["keyId"] = r.keyId;
    j["signature2"] = r.signature2;
  }
  if (r.withdrawn) j["withdrawn"] = {{"at", r.withdrawn->at}, {"reason", r.withdrawn->reason}};
  // Notes come from the command line and may not be valid UTF-8. With `replace` the bad bytes
  // become replacement characters, where the default would throw.
  return j.dump(1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// Fields read with at() are required, and a missing one throws and becomes an error naming the
// file. Those read with value() may be absent and get a default.
Result<Release> readDescription(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": cannot read");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  Release r;
  try {
    const Json j = Json::parse(text);
    r.platform = j.at("platform").get<std::string>();
    r.version = j.at("version").get<std::string>();
    r.name = j.at("name").get<std::string>();
    r.size = j.at("size").get<std::int64_t>();
    r.sha256 = j.at("sha256").get<std::string>();
    r.signature = j.at("signature").get<std::string>();
    r.notes = j.value("notes", std::string());
    r.rollout = j.at("rollout").get<int>();
    r.published = j.value("published", std::string());
    r.critical = j.value("critical", false);
    r.keyId = j.value("keyId", std::string());
    r.signature2 = j.value("signature2", std::string());
    // A null counts as not withdrawn, the same as a missing key.
    if (const auto w = j.find("withdrawn"); w != j.end() && !w->is_null()) {
      r.withdrawn = Withdrawal{w->at("at").get<std::int64_t>(), w->value("reason", std::string())};
    }
  } catch (const Json::exception& e) {
    return fail(file.string() + ": " + e.what());
  }
  // The file can be edited by hand, so the limits that publish() enforces are checked again on
  // reading.
  if (!validPlatform(r.platform) || !validVersion(r.version) || !validReleaseName(r.name) || r.size < 1 ||
      r.size > kMaxReleaseSize || r.sha256.size() != 64 || r.rollout < 0 || r.rollout > 100) {
    return fail(file.string() + ": not a valid release description");
  }
  // Four steps up from DATA/releases/linux/1.2/release.json is DATA; the folder rebuilt from the
  // described platform and version must be the one the file is in. Download URLs are built from
  // those fields, so a folder copied under another name would otherwise be offered at a path that
  // does not hold it.
  if (file.parent_path() !=
      releaseFolder(file.parent_path().parent_path().parent_path().parent_path(), r.platform, r.version)) {
    return fail(file.string() + ": describes another platform or version than its folder");
  }
  return r;
}

// Changes release.json in place, keeping the fields this program does not
// know (a later publish may add some) and their order.
template <class Change>
Status rewriteDescription(const fs::path& file, Change change) {
  // Refuses to touch a description that is not valid already. The parsed Release is then thrown
  // away, because it holds only the known fields.
  if (auto r = readDescription(file); !r) return fail(r.error());
  std::ifstream in(file, std::ios::binary);
  OrderedJson j;
  try {
    j = OrderedJson::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  } catch (const OrderedJson::exception& e) {
    return fail(file.string() + ": " + e.what());
  }
  // The result is not checked again, so `change` must leave values that readDescription() accepts,
  // or the release drops out of the catalogue.
  change(j);
  if (auto w = writeFileAtomic(file, j.dump(1, ' ', false, OrderedJson::error_handler_t::replace) + "\n"); !w) return w;
  makeReadable(file);
  return {};
}

// Equal means that neither is newer, so two spellings that the version order ranks alike count as
// the same version.
bool sameVersion(std::string_view a, std::string_view b) { return !newerVersion(a, b) && !newerVersion(b, a); }

// Copies `from` to `to` in pieces while hashing; the size is what was copied.
Result<std::pair<std::int64_t, std::string>> copyHashed(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return fail("read " + from.string() + ": cannot open");
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return fail("write " + to.string() + ": cannot open");
  platform::Sha256 hash;
  std::int64_t total = 0;
  std::array<char, std::size_t{64} * 1024> buf{};
  // The last read usually comes up short and sets the stream's fail state, but its bytes still
  // count: 100,000 bytes arrive as 65,536 and then 34,464, and only then does the loop end.
  while (in) {
    in.read(buf.data(), buf.size());
    const auto n = in.gcount();
    if (n <= 0) break;
    total += n;
    // The source may grow after publish() looked at its size, so the limit is held while copying
    // as well.
    if (total > kMaxReleaseSize) return fail(from.string() + ": larger than 64 MiB");
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    out.write(buf.data(), n);
  }
  if (in.bad()) return fail("read " + from.string() + ": I/O error");
  // Closing flushes what is still buffered, so a full disk shows in the check after it and not
  // after success was reported.
  out.close();
  if (!out) return fail("write " + to.string() + ": I/O error");
  return std::pair{total, hash.finishHex()};
}

}  // namespace

// The name becomes part of a path and of a URL. The allowed letters leave out separators and
// anything that needs escaping, and the ban on a leading '.' rules out "." and "..".
bool validReleaseName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.' || name == kDescription) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<int> parseRollout(std::string_view text) {
  const auto n = decimalInteger(text);
  if (!n || *n < 0 || *n > 100) return fail("rollout: not a whole number from 0 to 100");
  return static_cast<int>(*n);
}

fs::path releaseFolder(const fs::path& data, std::string_view platform, std::string_view version) {
  return data / "releases" / platform / version;
}

// The order is what keeps a half-made release from being seen: check, copy to a ".part" file,
// sign, rename, and write release.json last. Failures after the copy began remove the files but
// leave the folder, which a later attempt can reuse.
Result<Release> publish(const fs::path& data, const PublishOptions& o) {
  if (!validPlatform(o.platform)) return fail("platform: not windows or linux");
  if (!validVersion(o.version)) return fail("version: not a dotted version");
  if (o.rollout < 0 || o.rollout > 100) return fail("rollout: not a whole number from 0 to 100");
  const std::string name = o.file.filename().string();
  if (!validReleaseName(name)) return fail("file name: only letters, digits, '.', '_' and '-', not beginning with '.'");
  std::error_code ec;
  if (!fs::is_regular_file(o.file, ec)) return fail(o.file.string() + ": not a file");
  const auto size = fs::file_size(o.file, ec);
  if (ec || size < 1 || size > static_cast<std::uintmax_t>(kMaxReleaseSize)) {
    return fail(o.file.string() + ": size must be from 1 byte to 64 MiB");
  }

  // Catches the same version under another spelling, which would have a different folder and so
  // pass the check below.
  for (const Release& r : loadCatalogue(data).releases) {
    if (r.platform == o.platform && sameVersion(r.version, o.version)) {
      return fail(o.platform + " " + r.version + " is already published; publish a newer version");
    }
  }
  const fs::path folder = releaseFolder(data, o.platform, o.version);
  // Catches a release that the catalogue left out as a problem: its description is still there and
  // must not be overwritten.
  if (fs::exists(folder / kDescription, ec)) return fail(o.platform + " " + o.version + " is already published");
  fs::create_directories(folder, ec);
  if (ec) return fail("make " + folder.string() + ": " + ec.message());

  const fs::path target = folder / name;
  fs::path part = target;
  part += ".part";
  auto copied = copyHashed(o.file, part);
  auto cleanUp = [&] {
    fs::remove(part, ec);
    fs::remove(target, ec);
  };
  if (!copied) {
    cleanUp();
    return fail(copied.error());
  }

  Release r;
  r.platform = o.platform;
  r.version = o.version;
  r.name = name;
  // Size and hash are those of the bytes copied, not of the earlier look at the source, so the
  // signatures describe the file that is stored.
  r.size = copied->first;
  r.sha256 = copied->second;
  r.notes = o.notes;
  r.rollout = o.rollout;
  r.published = formatInstant(now());
  auto signature = signOffer(o.key, r.platform, r.version, r.size, r.sha256);
  if (!signature) {
    cleanUp();
    return fail(signature.error());
  }
  r.signature = std::move(*signature);
  // Unlike the first signature, this one is also given the critical flag, and it returns the id of
  // the key along with the signature.
  auto second = signOffer2(o.key, r.platform, r.version, r.size, r.sha256, o.critical);
  if (!second) {
    cleanUp();
    return fail(second.error());
  }
  r.critical = o.critical;
  r.keyId = std::move(second->keyId);
  r.signature2 = std::move(second->signature2);

  fs::rename(part, target, ec);
  if (ec) {
    cleanUp();
    return fail("rename " + part.string() + ": " + ec.message());
  }
  if (auto w = writeFileAtomic(folder / kDescription, describe(r)); !w) {
    cleanUp();
    return fail(w.error());
  }
  makeReadable(folder / kDescription);
  return r;
}

// Platform and version are checked before they are joined into a path. A withdrawal stays in place
// whatever share is set: chooseOffer() passes over withdrawn releases regardless of their rollout.
Status setRollout(const fs::path& data, std::string_view platform, std::string_view version, int rollout) {
  if (rollout < 0 || rollout > 100) return fail("rollout: not a whole number from 0 to 100");
  if (!validPlatform(platform) || !validVersion(version)) return fail("no such release");
  const fs::path file = releaseFolder(data, platform, version) / kDescription;
  std::error_code ec;
  if (!fs::exists(file, ec)) return fail(std::string(platform) + " " + std::string(version) + ": no such release");
  return rewriteDescription(file, [&](OrderedJson& j) { j["rollout"] = rollout; });
}

Status withdraw(const fs::path& data, std::string_view platform, std::string_view version, const Withdrawal& why) {
  if (!validPlatform(platform) || !validVersion(version)) return fail("no such release");
  const fs::path file = releaseFolder(data, platform, version) / kDescription;
  std::error_code ec;
  if (!fs::exists(file, ec)) return fail(std::string(platform) + " " + std::string(version) + ": no such release");
  return rewriteDescription(file, [&](OrderedJson& j) {
    j["rollout"] = 0;
    // A second withdrawal keeps the time and reason of the first.
    if (!j.contains("withdrawn") || j["withdrawn"].is_null()) {
      j["withdrawn"] = {{"at", why.at}, {"reason", why.reason}};
    }
  });
}

// A bad release never stops the others from loading: it is left out and its reason goes to
// `problems`. A data folder without releases gives an empty catalogue. The order is that of the
// directory and means nothing, so callers that need one sort for themselves.
Catalogue loadCatalogue(const fs::path& data) {
  Catalogue c;
  std::error_code ec;
  const fs::path root = data / "releases";
  if (!fs::is_directory(root, ec)) return c;
  for (const auto& platformDir : fs::directory_iterator(root, ec)) {
    if (!platformDir.is_directory(ec)) continue;
    for (const auto& versionDir : fs::directory_iterator(platformDir.path(), ec)) {
      const fs::path file = versionDir.path() / kDescription;
      if (!fs::exists(file, ec)) continue;  // a publish still copying, or an abandoned one
      auto r = readDescription(file);
      if (!r) {
        c.problems.push_back(r.error().message());
        continue;
      }
      const fs::path exe = versionDir.path() / r->name;
      const auto size = fs::file_size(exe, ec);
      // Compares the size only; hashing each file on every load would mean reading them whole.
      if (ec || size != static_cast<std::uintmax_t>(r->size)) {
        c.problems.push_back(exe.string() + ": missing or not of the described size");
        continue;
      }
      c.releases.push_back(std::move(*r));
    }
  }
  return c;
}

// With no "keys" folder the iterator sets ec and the loop has nothing to visit, so the result is
// empty and no problem is noted.
std::vector<Endorsement> loadEndorsements(const fs::path& data, std::vector<std::string>& problems) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "keys", ec)) {
    if (entry.path().extension() == ".json" && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Directory order varies between systems; sorting by file name gives the same list everywhere.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Endorsement> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    try {
      const Json j = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
      out.push_back({j.at("pem").get<std::string>(), j.at("endorsedBy").get<std::string>(),
                     j.at("signature").get<std::string>()});
    } catch (const Json::exception& e) {
      problems.push_back(file.string() + ": " + e.what());
    }
  }
  return out;
}

// Places an installation in one of 100 buckets from a hash, so the answer is the same on each
// check-in with nothing stored. The version is part of the text, so an installation is not among
// the first for each release.
int rolloutBucket(std::string_view id, std::string_view platform, std::string_view version) {
  std::string text;
  text.append(id).append("\n").append(platform).append("\n").append(version);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::uint64_t v = 0;
  // Reads the first eight bytes as one big-endian number: if they end in 01 2C after six zeros, v
  // is 300 and the bucket is 0.
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[static_cast<std::size_t>(i)];
  return static_cast<int>(v % 100);
}

// Finds the newest release that this installation may have: same platform, not withdrawn, newer
// than what it runs and rolled out to its bucket. If the newest is not yet open to it, an older
// one that is still newer than its own can be chosen.
std::optional<Release> chooseOffer(const std::vector<Release>& releases, const CheckIn& c) {
  const Release* best = nullptr;
  for (const Release& r : releases) {
    if (r.platform != c.platform || r.withdrawn || !newerVersion(r.version, c.version)) continue;
    // Buckets run from 0 to 99, so a rollout of 0 admits nobody and 100 everybody. Bucket 42 is
    // left out at 42% and let in at 43%, and raising the share never takes the offer from one who
    // had it.
    if (rolloutBucket(c.id, r.platform, r.version) >= r.rollout) continue;
    if (best == nullptr || newerVersion(r.version, best->version)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

OrderedJson offerJson(const Release& r, std::string_view publicUrl) {
  OrderedJson j;
  j["version"] = r.version;
  // Mirrors the layout of releaseFolder(), as in "/releases/linux/1.2/NAME". The public URL is
  // expected without a slash at its end, since one is added here.
  j["url"] = std::string(publicUrl) + "/releases/" + r.platform + "/" + r.version + "/" + r.name;
  j["sha256"] = r.sha256;
  j["size"] = r.size;
  j["notes"] = r.notes;
  j["signature"] = r.signature;
  // The three come together: the second signature covers the other two.
  if (!r.signature2.empty()) {
    j["critical"] = r.critical;
    j["keyId"] = r.keyId;
    j["signature2"] = r.signature2;
  }
  return j;
}

}  // namespace qa::home
