/*
 * Builds errors that carry both a readable text and a typed detail, and turns them into the
 * sentence the user reads. The factories fix the text when the error is made; problem later looks
 * for the typed detail and chooses its sentence by that, falling back to a connection message.
 */
#include "core/error.hpp"

#include <cstdio>

namespace qa {

std::string HTTPError::text() const {
  if (!message.empty()) return message;
  return "HTTP " + std::to_string(status);
}

std::string RateLimited::text() const { return service + " rate limited for " + durationText(wait); }

Error Error::http(HTTPError e) {
  // The text must be taken before e is moved from; the same holds in rateLimited.
  std::string text = e.text();
  return Error(std::move(text), std::move(e));
}

Error Error::rateLimited(RateLimited e) {
  std::string text = e.text();
  return Error(std::move(text), std::move(e));
}

Error Error::deadlineExceeded() { return Error("context deadline exceeded", DeadlineExceeded{}); }

Error Error::canceled() { return Error("context canceled", Canceled{}); }

Error Error::wrap(std::string prefix, Error cause) {
  // The message is joined while cause is still whole; the next line moves it into shared storage,
  // keeping its typed detail.
  Error e(std::move(prefix) + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Units appear from the largest one needed downwards, and a zero in between is kept: 90500 ms
// gives "1m30.5s", 3600000 ms gives "1h0m0s", and 250 ms gives "250ms".
std::string durationText(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d == 0ms) return "0s";
  std::string out;
  if (d < 0ms) {
    out = "-";
    d = -d;
  }
  if (d < 1s) return out + std::to_string(d.count()) + "ms";
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto ms = d - h - m;
  if (h.count() > 0) out += std::to_string(h.count()) + "h";
  if (h.count() > 0 || m.count() > 0) out += std::to_string(m.count()) + "m";
  out += std::to_string(ms.count() / 1000);
  if (auto frac = ms.count() % 1000; frac != 0) {
    char buf[8];
    (void)std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac));
    // Trailing zeros go, so 50 ms left over prints as ".05". The loop stops before the point
    // because frac is not zero.
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

std::string problem(const std::string& service, const Error& err) {
  if (const auto* rl = err.find<RateLimited>()) {
    // Part seconds are dropped: a wait of 1500 ms is shown as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rl->wait).count();
    return "بلغ " + service + " حدّه مؤقتًا. أعد المحاولة بعد " + std::to_string(seconds) + " ثانية.";
  }
  if (const auto* he = err.find<HTTPError>()) {
    // Google answers an unusable key with 400 and the reason API_KEY_INVALID;
    // the owner needs the same wrong-key sentence as for a 401.
    if (he->status == 401 || he->reason == "API_KEY_INVALID") {
      return "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من " + service + ".";
    }
    if (he->status == 402 || he->reason == "ads_addon_required") {
      return "يطلب Zernio تفعيل الإعلانات (Ads add-on) أو إكمال الفوترة: " + he->text();
    }
    return he->text();
  }
  if (err.find<DeadlineExceeded>() != nullptr) {
    return "تأخر " + service + " في الرد. أعد المحاولة.";
  }
  // Reached by errors that carry none of the details tested above.
  return "تعذّر الاتصال بـ " + service + ". تحقق من الإنترنت وأعد المحاولة.";
}

}  // namespace qa
