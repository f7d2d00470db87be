// The ad writer's endpoint: the owner's brief in, the model's cleaned
// proposal out. Nothing is stored.

#include <chrono>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/text.hpp"
#include "gemini/gemini.hpp"
#include "gemini/writer.hpp"
#include "server/json_io.hpp"

namespace qa {

using namespace std::chrono_literals;

void App::handleWrite(ServerRequest& req, ServerResponse& res) {
  const auto c = requireAds(res);
  if (!c) return;
  ProductBrief brief;
  if (!decode(res, req, 65536, brief)) return;
  // Tested on the trimmed text, so a product of spaces alone is refused before any photo or Gemini
  // work starts.
  if (trim(brief.Product).empty()) return writeError(res, 400, "اكتب واش راك تبيع في هذا الإعلان.");
  brief.Product = cutCodePoints(trim(brief.Product), 500);
  brief.Price = cutCodePoints(trim(brief.Price), 100);
  brief.Extra = cutCodePoints(trim(brief.Extra), 1500);
  // An unknown or empty goal becomes messenger instead of an error.
  if (brief.Goal != "messenger" && brief.Goal != "whatsapp" && brief.Goal != "instagram_direct") {
    brief.Goal = "messenger";
  }

  // The 120 seconds cover the photo and the writing together, so a slow photo leaves Gemini less
  // time.
  const Context ctx = req.ctx.withTimeout(120s);
  std::optional<std::string> photo;
  // The photo is optional: when no media matches, it stays empty and the ad is still written.
  if (const auto media = mediaByID(brief.MediaID, *c)) photo = photoFor(ctx, *media);

  auto written = WriteAd(gemini(*c), ctx, *c, brief, photo);
  if (!written) return writeError(res, 502, problem("Gemini", written.error()));
  writeJSON(res, 200, toJson(*written));
}

}  // namespace qa
