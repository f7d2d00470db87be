/*
 * Uploads ad images and videos through the Zernio client z_ and reads back what the service made
 * of them. Images travel inside the JSON body as base64, from memory or streamed from disk; videos
 * are passed by public address and processed asynchronously, so UploadVideo returns early and
 * VideoStatus asks for progress by id. The small readers at the top are handed to the shared
 * decoding step, which calls them on a non-null object answer.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "zernio/ads.hpp"

namespace qa {

namespace {

// A JSON text value, invalid UTF-8 replaced as the transport does.
std::string jsonText(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

void readImage(const Json& answer, UploadedImage& image) {
  if (const Json* img = jsonio::member(answer, "image")) {
    jsonio::requireObject(*img, "image");
    jsonio::readID(*img, "hash", image.Hash);
    jsonio::readID(*img, "url", image.URL);
  }
}

// Without a "video" member the record keeps its initial values, and UploadVideo then fills in the
// status.
void readUploadedVideo(const Json& answer, VideoInfo& video) {
  if (const Json* v = jsonio::member(answer, "video")) fromJson(*v, video);
}

// The video's state: inside "video" when the answer wraps it, else the answer itself.
void readVideoStatus(const Json& answer, VideoInfo& video) {
  if (const Json* v = jsonio::member(answer, "video")) {
    fromJson(*v, video);
  } else {
    fromJson(answer, video);
  }
}

}  // namespace

Result<UploadedImage> Ads::UploadImage(const Context& ctx, std::string_view bytes, const std::string& filename) const {
  const Json body = {{"accountId", adsAccountID_},
                     {"adAccountId", adAccountID_},
                     {"imageBase64", base64(bytes)},
                     {"filename", filename}};
  return z_.callAndDecode<UploadedImage>(ctx, "POST", "/ads/images", &body, readImage);
}

Result<UploadedImage> Ads::UploadImageFile(const Context& ctx, const std::filesystem::path& file,
                                           const std::string& filename) const {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!in || ec) return fail("read " + file.string() + ": cannot open");

  // The same body as UploadImage, keys in the same (sorted) order, written
  // as text so that only the base64 form is ever in memory.
  const std::string head = "{\"accountId\":" + jsonText(adsAccountID_) + ",\"adAccountId\":" + jsonText(adAccountID_) +
                           ",\"filename\":" + jsonText(filename) + ",\"imageBase64\":\"";
  std::string body;
  // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes give (10 + 2) / 3 * 4 =
  // 16. The last 2 are the closing quote and brace.
  body.reserve(head.size() + (size + 2) / 3 * 4 + 2);
  body += head;
  std::string chunk(std::size_t{48} * 1024 * 3, '\0');  // a multiple of 3: no padding inside
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    appendBase64(body, std::string_view(chunk.data(), n));
    // A short read means the end or an error. A file that exactly fills its last chunk takes one
    // more pass, which reads 0 bytes.
    if (n < chunk.size()) break;
  }
  // Reaching the end sets eof and fail but not bad, so this catches real read errors alone.
  if (in.bad()) return fail("read " + file.string() + ": failed");
  body += "\"}";

  return decodeAnswer<UploadedImage>(z_.sendEncoded(ctx, "POST", "/ads/images", std::move(body)), readImage);
}

Result<VideoInfo> Ads::UploadVideo(const Context& ctx, const std::string& publicURL, const std::string& name) const {
  const Json body = {{"accountId", adsAccountID_},
                     {"adAccountId", adAccountID_},
                     {"videoUrl", publicURL},
                     {"name", name},
                     {"async", true}};
  QA_TRY(video, z_.callAndDecode<VideoInfo>(ctx, "POST", "/ads/videos", &body, readUploadedVideo));
  // The request asked for async handling, so an answer without a status means the work is still
  // under way.
  if (video.Status.empty()) video.Status = "processing";
  return video;
}

Result<VideoInfo> Ads::VideoStatus(const Context& ctx, const std::string& videoID) const {
  return z_.callAndDecode<VideoInfo>(ctx, "GET", "/ads/videos/" + net::escapePathSegment(videoID) + query(), nullptr,
                                     readVideoStatus);
}

}  // namespace qa
