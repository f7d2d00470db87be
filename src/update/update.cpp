#include "update/update.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "update/offer_signature.hpp"

namespace qa {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> versionParts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

// A part that is missing or not a whole number counts as 0.
std::int64_t versionNumber(const std::vector<std::string_view>& parts, std::size_t i) {
  if (i >= parts.size()) return 0;
  return decimalInteger(parts[i]).value_or(0);
}

bool isLowerHexDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "a; b" when both failed, else whichever did, else nothing.
std::optional<Error> joined(std::optional<Error> first, std::optional<Error> second) {
  if (first && second) return Error(first->message() + "; " + second->message());
  return first ? std::move(first) : std::move(second);
}

}  // namespace

bool newerVersion(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = versionNumber(pa, i);
    const std::int64_t y = versionNumber(pb, i);
    if (x != y) return x > y;
  }
  return false;
}

bool acceptableUpdate(const Update& u, std::string_view running, std::string_view homeBase) {
  return newerVersion(u.Version, running) && isLowerHexDigest(u.SHA256) &&
         u.URL.starts_with(std::string(homeBase) + "/") && u.Size >= 1 && u.Size <= kMaxUpdateSize;
}

Result<std::optional<Offer>> readCheckInAnswer(std::string_view body) {
  std::optional<Offer> latest;
  QA_TRY_STATUS(parseRecord(body, latest,
                            [](const Json& j, std::optional<Offer>& out) {
                              jsonio::requireObject(j, "check-in answer");
                              const Json* offer = jsonio::member(j, "latest");
                              if (offer == nullptr) return;
                              Offer& o = out.emplace();
                              Update& u = o.update;
                              fromJson(*offer, u);
                              jsonio::read(*offer, "signature", o.signature);
                              if (jsonio::member(*offer, "signature2") != nullptr) {
                                jsonio::read(*offer, "signature2", o.signature2.emplace());
                              }
                              jsonio::read(*offer, "keyId", o.keyId);
                              jsonio::read(*offer, "critical", o.critical);
                              // The address is fetched; the digest and version are checked later
                              // and fail on broken bytes by themselves.
                              jsonio::requireID(u.URL, "url");
                            },
                            {.firstValueOnly = true, .repairText = true}));
  return latest;
}

CheckInHints readCheckInHints(std::string_view body) {
  CheckInHints hints;
  auto j = parseJson(body, {.firstValueOnly = true, .repairText = true});
  if (!j || !j->is_object()) return hints;
  if (const auto it = j->find("withdrawn"); it != j->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) hints.withdrawn.push_back(v.get<std::string>());
    }
  }
  if (const auto it = j->find("nextCheckIn"); it != j->end() && it->is_number_integer()) {
    hints.nextCheckIn =
        it->is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::uint64_t{1} << 40))
            : it->get<std::int64_t>();
  }
  return hints;
}

Status offerSigned(const Offer& offer, std::string_view platform, std::string_view releaseKeyPem) {
  if (releaseKeyPem.empty()) return {};
  const Update& u = offer.update;
  return offer::verify(platform, u.Version, u.Size, u.SHA256, offer.signature, releaseKeyPem);
}

namespace {

// The endorsements of a list, each an object of three texts; others left out.
std::vector<Endorsement> endorsementsOf(const Json* list) {
  std::vector<Endorsement> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    Endorsement made;
    bool whole = true;
    for (auto [key, field] :
         {std::pair{"pem", &made.pem}, {"endorsedBy", &made.endorsedBy}, {"signature", &made.signature}}) {
      const auto it = e.find(key);
      if (it == e.end() || !it->is_string()) {
        whole = false;
        break;
      }
      *field = it->get<std::string>();
    }
    if (whole) out.push_back(std::move(made));
  }
  return out;
}

const Json* keysOf(const Json& j) { return j.is_object() ? jsonio::member(j, "keys") : nullptr; }

}  // namespace

std::vector<Endorsement> readAnswerKeys(std::string_view body) {
  auto j = parseJson(body, {.firstValueOnly = true, .repairText = true});
  if (!j) return {};
  return endorsementsOf(keysOf(*j));
}

TrustedKeys trustedKeys(std::string_view rootPem, const std::vector<Endorsement>& endorsements,
                        std::vector<Endorsement>* used) {
  TrustedKeys trusted;
  if (rootPem.empty()) return trusted;
  auto root = offer::keyId(rootPem);
  // A key that is no P-256 key still stands, under no id, so that every
  // offer is refused with its reason rather than taken unsigned.
  trusted.emplace(root ? *root : std::string(), std::string(rootPem));
  if (!root) return trusted;
  // Each endorsement is checked at most once: as soon as its endorsing key is
  // trusted. Those whose endorsing key is not (yet) trusted wait for a later
  // pass; a pass that trusts nothing new ends the search.
  std::vector<const Endorsement*> waiting;
  for (const auto& e : endorsements) waiting.push_back(&e);
  for (bool grew = true; grew;) {
    grew = false;
    std::vector<const Endorsement*> still;
    for (const Endorsement* e : waiting) {
      const auto by = trusted.find(e->endorsedBy);
      if (by == trusted.end()) {
        still.push_back(e);
        continue;
      }
      auto id = offer::keyId(e->pem);
      if (!id || trusted.contains(*id)) continue;
      if (!offer::verifyText(offer::endorsementText(by->first, *id), e->signature, by->second)) continue;
      trusted.emplace(*id, e->pem);
      if (used != nullptr) used->push_back(*e);
      grew = true;
    }
    waiting = std::move(still);
  }
  return trusted;
}

std::vector<Endorsement> loadEndorsements(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto j = parseJson(text);
  if (!j) return {};
  return endorsementsOf(keysOf(*j));
}

Status saveEndorsements(const fs::path& file, const std::vector<Endorsement>& endorsements) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : endorsements) {
    OrderedJson item;
    item["pem"] = e.pem;
    item["endorsedBy"] = e.endorsedBy;
    item["signature"] = e.signature;
    list.push_back(std::move(item));
  }
  OrderedJson j;
  j["keys"] = std::move(list);
  return writeFileAtomic(file, j.dump(1, ' ', false, OrderedJson::error_handler_t::replace) + "\n");
}

Result<bool> offerSigned(const Offer& offer, std::string_view platform, const TrustedKeys& trusted) {
  if (trusted.empty()) return false;
  const Update& u = offer.update;
  if (offer.signature2) {
    if (offer.keyId.empty()) return fail("no key id");
    const auto key = trusted.find(offer.keyId);
    if (key == trusted.end()) return fail("signed by a key that is not trusted");
    const std::string text = offer::signedText2(platform, u.Version, u.Size, u.SHA256, offer.critical, offer.keyId);
    if (auto s = offer::verifyText(text, *offer.signature2, key->second); !s) {
      return fail(Error::wrap("signature2: ", s.error()));
    }
    if (auto s = offer::verify(platform, u.Version, u.Size, u.SHA256, offer.signature, key->second); !s) {
      return fail(s.error());
    }
    return offer.critical;
  }
  std::optional<Error> first;
  for (const auto& [id, pem] : trusted) {
    auto s = offer::verify(platform, u.Version, u.Size, u.SHA256, offer.signature, pem);
    if (s) return false;
    if (!first) first = s.error();
  }
  return fail(std::move(*first));
}

Result<fs::path> updatePath() {
  fs::path running = platform::executablePath();
  if (running.empty()) return fail("the running executable's path is unknown");
  if (!platform::runningInstalled()) return fail("not running from the installed folder");
  running += ".new";
  return running;
}

Status downloadUpdate(net::Client& http, const Context& ctx, const Update& u, const fs::path& target) {
  // The offer's bounds are checked when it is stored; a caller that skipped
  // them must not turn a negative size into a huge limit.
  if (u.Size < 1 || u.Size > kMaxUpdateSize) return fail("download: size out of range");
  fs::path part = target;
  part += ".part";
  // Declared before the file so that it runs after the file is closed.
  struct RemovePart {
    const fs::path& path;
    ~RemovePart() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removePart{part};

  // The file is made before the request so that the body streams straight
  // into it; an answer other than 200 is thrown away with it.
  std::ofstream file(part, std::ios::binary | std::ios::trunc);
  if (!file) return fail("create " + part.string() + ": cannot open for writing");
  std::error_code permEc;
  fs::permissions(part, fs::perms::owner_all, fs::perm_options::replace, permEc);
  if (permEc) return fail("create " + part.string() + ": " + permEc.message());

  platform::Sha256 digest;
  std::int64_t received = 0;
  net::ReceiveOptions receive;
  // One byte past the offered size is enough to know the body is not the
  // signed file; the rest is never written.
  receive.maxBody = static_cast<std::size_t>(u.Size) + 1;
  receive.sink = [&](std::string_view chunk) -> Status {
    received += static_cast<std::int64_t>(chunk.size());
    digest.update(chunk);
    if (!file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      return fail("write " + part.string() + ": failed");
    }
    return {};
  };
  net::ClientRequest request;
  request.url = u.URL;
  auto answer = http.send(ctx, request, receive);
  if (answer && answer->status != 200) return fail("download: HTTP " + std::to_string(answer->status));

  std::optional<Error> copyError;
  if (!answer) copyError = answer.error();
  file.clear();  // a failed write is already in copyError; only the closing's own failure counts here
  file.close();
  std::optional<Error> closeError;
  if (!file) closeError = Error("close " + part.string() + ": failed");
  if (auto failed = joined(std::move(copyError), std::move(closeError))) return fail(std::move(*failed));

  // The signature names the size and the digest; both must hold.
  if (digest.finishHex() != u.SHA256 || received != u.Size) return fail("download: checksum mismatch");
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return fail("rename " + part.string() + ": " + ec.message());
  return {};
}

void removeOldVersion(const fs::path& exe, const std::function<void(std::chrono::milliseconds)>& sleep) {
  fs::path old = exe;
  old += ".old";
  constexpr int kTries = 10;
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::remove(old, ec);  // a missing file is no error
    if (!ec || attempt == kTries) return;
    sleep(std::chrono::seconds(1));
  }
}

void removeOldVersion() {
  const fs::path exe = platform::executablePath();
  if (exe.empty()) return;
  removeOldVersion(exe, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace qa
