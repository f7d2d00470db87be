#include <string>

#include "zernio/ads.hpp"
#include "zernio/json_read.hpp"

namespace qa {

namespace zj = zernio_json;

namespace {

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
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
  return out;
}

}  // namespace

Result<UploadedImage> Ads::UploadImage(const Context& ctx, std::string_view bytes, const std::string& filename) const {
  const Json body = {{"accountId", adsAccountID_},
                     {"adAccountId", adAccountID_},
                     {"imageBase64", base64(bytes)},
                     {"filename", filename}};
  Json answer;
  if (auto st = z_.call(ctx, "POST", "/ads/images", {}, &body, &answer); !st) return fail(std::move(st.error()));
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
