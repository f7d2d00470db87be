#include <filesystem>
#include <fstream>
#include <string>

#include "zernio/ads.hpp"
#include "zernio/json_read.hpp"

namespace qa {

namespace zj = zernio_json;

namespace {

// Standard base64 (RFC 4648 alphabet, "=" padding) of `bytes`, appended to
// `out`. Pieces whose sizes are multiples of 3 encode to consecutive parts of
// the whole.
void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  appendBase64(out, bytes);
  return out;
}

// A JSON text value, invalid UTF-8 replaced as the transport does.
std::string jsonText(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<UploadedImage> readImageAnswer(const Json& answer) {
  UploadedImage image;
  if (auto st = zj::decodeWith([&] {
        if (!zj::objectOrNull(answer, "answer")) return;
        if (const Json* img = jsonio::member(answer, "image")) {
          jsonio::requireObject(*img, "image");
          jsonio::read(*img, "hash", image.Hash);
          jsonio::read(*img, "url", image.URL);
        }
      });
      !st) {
    return fail(std::move(st.error()));
  }
  return image;
}

}  // namespace

Result<UploadedImage> Ads::UploadImage(const Context& ctx, std::string_view bytes, const std::string& filename) const {
  const Json body = {{"accountId", adsAccountID_},
                     {"adAccountId", adAccountID_},
                     {"imageBase64", base64(bytes)},
                     {"filename", filename}};
  Json answer;
  if (auto st = z_.call(ctx, "POST", "/ads/images", {}, &body, &answer); !st) return fail(std::move(st.error()));
  return readImageAnswer(answer);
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
  body.reserve(head.size() + (size + 2) / 3 * 4 + 2);
  body += head;
  std::string chunk(48u * 1024u * 3u, '\0');  // a multiple of 3: no padding inside
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    appendBase64(body, std::string_view(chunk.data(), n));
    if (n < chunk.size()) break;
  }
  if (in.bad()) return fail("read " + file.string() + ": failed");
  body += "\"}";

  Json answer;
  if (auto st = z_.callEncoded(ctx, "POST", "/ads/images", std::move(body), &answer); !st) {
    return fail(std::move(st.error()));
  }
  return readImageAnswer(answer);
}

Result<VideoInfo> Ads::UploadVideo(const Context& ctx, const std::string& publicURL, const std::string& name) const {
  const Json body = {{"accountId", adsAccountID_},
                     {"adAccountId", adAccountID_},
                     {"videoUrl", publicURL},
                     {"name", name},
                     {"async", true}};
  Json answer;
  if (auto st = z_.call(ctx, "POST", "/ads/videos", {}, &body, &answer); !st) return fail(std::move(st.error()));
  VideoInfo video;
  if (auto st = zj::decodeWith([&] {
        if (!zj::objectOrNull(answer, "answer")) return;
        if (const Json* v = jsonio::member(answer, "video")) fromJson(*v, video);
      });
      !st) {
    return fail(std::move(st.error()));
  }
  if (video.Status.empty()) video.Status = "processing";
  return video;
}

Result<VideoInfo> Ads::VideoStatus(const Context& ctx, const std::string& videoID) const {
  Json answer;
  if (auto st = z_.call(ctx, "GET", "/ads/videos/" + escapePathSegment(videoID) + query(), {}, nullptr, &answer); !st) {
    return fail(std::move(st.error()));
  }
  VideoInfo video;
  if (auto st = zj::decodeWith([&] {
        if (!zj::objectOrNull(answer, "answer")) return;
        if (const Json* v = jsonio::member(answer, "video")) {
          fromJson(*v, video);
        } else {
          fromJson(answer, video);
        }
      });
      !st) {
    return fail(std::move(st.error()));
  }
  return video;
}

}  // namespace qa
