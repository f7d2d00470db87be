// The media library: photos and videos sent to the ad account, listed per ad
// account, with the processing of videos followed while the page lists them.
//
// An upload's body goes to a temporary file in the data folder as it
// arrives, and from there to the ad account, so a 250 MiB video never sits
// in memory: a photo is base64-encoded straight from the file and then
// becomes its local copy; a video is streamed from the file to the presigned
// address.

#include <algorithm>
#include <fstream>

#include "app/app.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "server/json_io.hpp"
#include "zernio/ads.hpp"
#include "zernio/zernio.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
constexpr std::uint64_t kPhotoLimitMiB = 8;
constexpr std::uint64_t kVideoLimitMiB = 250;
constexpr std::size_t kThumbLimit = 5 * kMiB;
constexpr std::string_view kJPEGSignature = "\xFF\xD8\xFF";
constexpr const char* kVideoRejected = "رفض فيسبوك هذا الفيديو.";

struct DeleteForm {
  std::string ID;
};
void fromJson(const Json& j, DeleteForm& r) {
  jsonio::requireObject(j, "media removal");
  jsonio::read(j, "id", r.ID);
}

bool isMediaID(const std::string& id) {
  return id.size() == 24 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isJPEG(std::string_view bytes) { return bytes.starts_with(kJPEGSignature); }

// A file that is removed when the handler leaves, whichever way it leaves.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void remove() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

struct Received {
  std::uint64_t size = 0;
  std::string head;  // the first bytes, enough for a signature
};

// Writes the request body to `file` (owner-only) as it arrives, refusing more
// than `limit` bytes.
Result<Received> receive(ServerRequest& req, std::uint64_t limit, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("create " + file.string());
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (ec) return fail("restrict " + file.string() + ": " + ec.message());

  Received got;
  auto read = req.readBody(limit, [&](std::string_view chunk) -> Status {
    if (got.head.size() < kJPEGSignature.size()) {
      got.head.append(chunk.substr(0, kJPEGSignature.size() - got.head.size()));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return fail("write " + file.string());
    got.size += chunk.size();
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  out.close();
  if (!out) return fail("write " + file.string());
  return got;
}

// Above this a photo's base64 body is big enough for the allocator to keep
// it resident after it is freed.
constexpr std::uint64_t kTrimAbove = 1 * kMiB;

// Hands the memory of an upload's freed bodies back to the system when the
// handler leaves, whichever way it leaves.
class ReturnMemoryAtEnd {
 public:
  ReturnMemoryAtEnd() = default;
  ~ReturnMemoryAtEnd() {
    if (large_) platform::returnFreedMemory();
  }
  ReturnMemoryAtEnd(const ReturnMemoryAtEnd&) = delete;
  ReturnMemoryAtEnd& operator=(const ReturnMemoryAtEnd&) = delete;
  void receivedBytes(std::uint64_t size) { large_ = size > kTrimAbove; }

 private:
  bool large_ = false;
};

std::string tooLarge(std::uint64_t limitMiB) { return "الملف كبير بزاف: الحد " + std::to_string(limitMiB) + " ميغا."; }

}  // namespace

void removeLeftoverUploads(const std::filesystem::path& dataDir, std::filesystem::file_time_type startedAt) {
  std::error_code walking;
  for (std::filesystem::directory_iterator it(dataDir, walking), end; !walking && it != end; it.increment(walking)) {
    const std::string name = it->path().filename().string();
    std::error_code ec;
    if (!name.starts_with("upload-") || !name.ends_with(".tmp") || !it->is_regular_file(ec)) continue;
    const auto written = it->last_write_time(ec);
    if (ec || written >= startedAt) continue;
    if (std::filesystem::remove(it->path(), ec)) log::line("removed the leftover upload " + name);
  }
}

void App::handleMedia(ServerRequest& req, ServerResponse& res) {
  const Config c = snapshot();
  const std::vector<Media> processing = read([&](const Config&, const State& state) {
    std::vector<Media> videos;
    if (state.Media) {
      for (const auto& m : *state.Media) {
        if (m.Status == "processing" && m.AdAccount == c.AdAccountID) videos.push_back(m);
      }
    }
    return videos;
  });

  if (c.adsReady() && !processing.empty()) {
    const Context ctx = req.ctx.withTimeout(30s);
    const Ads client = ads(c);
    for (const auto& video : processing) {
      const auto info = client.VideoStatus(ctx, video.VideoID);
      if (!info) continue;  // stays "processing"; the page asks again later
      const std::string word = asciiLower(info->Status);
      const bool rejected = word == "error" || word == "failed";
      const bool ready =
          word == "ready" || word == "complete" || word == "completed" || word == "processed" || word == "published";
      change([&](Config&, State& state) {
        if (!state.Media) return;
        for (auto& m : *state.Media) {
          if (m.ID != video.ID) continue;
          if (rejected) {
            m.Status = "error";
            m.Error = kVideoRejected;
          } else if (ready) {
            m.Status = "ready";
          }
          if (!info->Thumbnail.empty()) m.Thumb = info->Thumbnail;
        }
      });
    }
  }

  OrderedJson list = read([&](const Config&, const State& state) {
    OrderedJson items = OrderedJson::array();
    if (state.Media) {
      for (auto it = state.Media->rbegin(); it != state.Media->rend(); ++it) {
        if (it->AdAccount == c.AdAccountID) items.push_back(toJson(*it));
      }
    }
    return items;
  });
  OrderedJson j;
  j["media"] = std::move(list);
  writeJSON(res, 200, j);
}

void App::handleMediaUpload(ServerRequest& req, ServerResponse& res) {
  const auto c = requireAds(res);
  if (!c) return;
  const std::string kind = req.queryValue("kind");
  const std::string name = cutCodePoints(trim(req.queryValue("name")), 100);
  const std::string type = req.queryValue("type");

  std::uint64_t limitMiB = 0;
  std::string extension;
  if (kind == "video") {
    if (type == "video/mp4") {
      extension = ".mp4";
    } else if (type == "video/quicktime") {
      extension = ".mov";
    } else {
      return writeError(res, 400, "الفيديو لازم يكون MP4 أو MOV.");
    }
    limitMiB = kVideoLimitMiB;
  } else if (kind == "image") {
    limitMiB = kPhotoLimitMiB;
  } else {
    return writeError(res, 400, kBadRequest);
  }

  ReturnMemoryAtEnd trim;  // declared first: it runs after every other local is gone
  TempFile body(dir / ("upload-" + randomID() + ".tmp"));
  const auto got = receive(req, limitMiB * kMiB, body.path());
  if (got) trim.receivedBytes(got->size);
  if (!got) {
    // Beyond a body that is too long or broken off, this is the temporary
    // file failing (a full disk): the file could not be taken either way.
    if (!req.bodyOverLimit()) log::line("upload: " + got.error().message());
    return writeError(res, 413, tooLarge(limitMiB));
  }
  if (got->size == 0) return writeError(res, 400, "الملف فارغ.");

  const Context ctx = req.ctx.withTimeout(900s);
  Media m;
  m.ID = randomID();
  m.Kind = kind;
  m.Name = name.empty() ? kind : name;
  m.AdAccount = c->AdAccountID;
  m.CreatedAt = now();
  const Ads client = ads(*c);

  if (kind == "image") {
    if (!isJPEG(got->head)) return writeError(res, 400, "الصورة لازم تكون JPEG.");
    const auto image = client.UploadImageFile(ctx, body.path(), "qalvero-" + m.ID + ".jpg");
    if (!image) return writeError(res, 502, "ما قدرناش نبعثو الصورة لفيسبوك: " + problem("Zernio", image.error()));
    m.Hash = image->Hash;
    m.URL = image->URL;
    m.Thumb = image->URL;
    m.Status = "ready";
    // The received file, already owner-only, becomes the local copy. Without
    // it the photo is still usable through its address.
    std::error_code ec;
    std::filesystem::rename(body.path(), mediaPath(m.ID), ec);
  } else {
    const Zernio& z = client.zernio();
    const auto upload = z.Presign(ctx, "qalvero-" + m.ID + extension, type, static_cast<std::int64_t>(got->size));
    Status put = upload ? PutFile(ctx, upload->UploadURL, type, body.path(), caFile) : Status(fail(upload.error()));
    if (!put) return writeError(res, 502, "ما قدرناش نرفعو الفيديو: " + problem("Zernio", put.error()));
    body.remove();
    const auto video = client.UploadVideo(ctx, upload->PublicURL, m.Name);
    if (!video) return writeError(res, 502, "ما قدرناش نبعثو الفيديو لفيسبوك: " + problem("Zernio", video.error()));
    m.VideoID = video->ID;
    m.Thumb = video->Thumbnail;
    m.Status = asciiLower(video->Status) == "ready" ? "ready" : "processing";
  }

  change([&](Config&, State& state) {
    if (!state.Media) state.Media.emplace();
    state.Media->push_back(m);
  });
  OrderedJson j;
  j["media"] = toJson(m);
  writeJSON(res, 201, j);
}

void App::handleMediaDelete(ServerRequest& req, ServerResponse& res) {
  DeleteForm body;
  if (!decode(res, req, 1024, body)) return;
  change([&](Config&, State& state) {
    if (state.Media) std::erase_if(*state.Media, [&](const Media& m) { return m.ID == body.ID; });
  });
  // Only a name the program itself makes may reach the file system.
  if (isMediaID(body.ID)) {
    std::error_code ec;
    std::filesystem::remove(mediaPath(body.ID), ec);
  }
  OrderedJson j;
  j["ok"] = true;
  writeJSON(res, 200, j);
}

std::optional<Media> App::mediaByID(const std::string& id, const Config& c) {
  return read([&](const Config&, const State& state) -> std::optional<Media> {
    if (state.Media) {
      for (const auto& m : *state.Media) {
        if (m.ID == id && m.AdAccount == c.AdAccountID) return m;
      }
    }
    return std::nullopt;
  });
}

std::optional<std::string> App::photoFor(const Context& ctx, const Media& m) const {
  {
    std::ifstream in(mediaPath(m.ID), std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) return bytes;
    }
  }
  if (m.Thumb.size() <= 7 || !m.Thumb.starts_with("https://")) return std::nullopt;
  const auto client = net::makeClient(net::ClientConfig{30s, caFile});
  if (!client) return std::nullopt;
  net::ClientRequest get;
  get.url = m.Thumb;
  net::ReceiveOptions options;
  options.maxBody = kThumbLimit;
  auto answer = client->send(ctx, get, options);
  // A picture cut at the limit would reach the model as a broken image.
  if (!answer || answer->status != 200 || answer->truncated || !isJPEG(answer->body)) return std::nullopt;
  return std::move(answer->body);
}

}  // namespace qa
