/*
 * Picks one of five fixed Arabic messages from the request's query and wraps it in a
 * self-contained HTML page. The guard calls it without a session, so it answers from the query
 * alone.
 */
#include "server/connected.hpp"

namespace qa {

// The first matching case wins, and "denied" is searched for as a part, so "access_denied" matches
// too. A request with neither an error nor the known reason gets the success text. The status is
// 200 in every case.
void serveConnected(const ServerRequest& req, ServerResponse& res) {
  const std::string error = req.queryValue("error");
  // Title and text are fixed texts chosen here, never text from the request.
  const char* title = "لم يكتمل الربط";
  // Each branch below must set this, since joining a null pointer to a string is undefined.
  const char* text = nullptr;
  if (error.find("denied") != std::string::npos) {
    text = "لم تتم الموافقة على الوصول. ارجع إلى البرنامج وأعد المحاولة.";
  } else if (error == "ads_addon_required" || error == "payment_required") {
    text = "يطلب Zernio تفعيل الإعلانات (Ads add-on) في حسابك. فعّله من لوحة Zernio ثم أعد المحاولة.";
  } else if (req.queryValue("error_reason") == "ad_accounts_not_granted") {
    text = "لم تختر أي حساب إعلاني. أعد المحاولة واختر حسابك الإعلاني في نافذة فيسبوك.";
  } else if (!error.empty()) {
    text = "ارجع إلى البرنامج وأعد المحاولة.";
  } else {
    title = "تم الربط";
    text = "ارجع الآن إلى برنامج Qalvero Ads، وسيظهر حسابك فيه خلال ثوانٍ. يمكنك إغلاق هذه الصفحة.";
  }
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Referrer-Policy", "no-referrer");
  // Takes the place of the guard's general policy: nothing may load, and only the inline style
  // block applies.
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.body = std::string(
                 "<!doctype html>\n"
                 "<html lang=\"ar\" dir=\"rtl\">\n"
                 "<head>\n"
                 "<meta charset=\"utf-8\">\n"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                 "<title>Qalvero Ads</title>\n"
                 "<style>\n"
                 "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0b3d31;color:#fff;"
                 "font:18px/1.8 'Segoe UI',Tahoma,sans-serif;text-align:center;padding:24px;box-sizing:border-box}\n"
                 ".box{max-width:460px}\n"
                 "h1{font-size:30px;margin:0 0 8px;color:#c9f26b}\n"
                 "p{margin:0}\n"
                 "</style>\n"
                 "</head>\n"
                 "<body>\n"
                 "<div class=\"box\">\n"
                 "<h1>") +
             title + "</h1>\n<p>" + text + "</p>\n</div>\n</body>\n</html>\n";
}

}  // namespace qa
