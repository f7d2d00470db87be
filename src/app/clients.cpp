// The outside-service clients of the application object.

#include "app/app.hpp"
#include "gemini/gemini.hpp"
#include "net/http_client.hpp"
#include "zernio/ads.hpp"
#include "zernio/zernio.hpp"

namespace qa {

// Clients for Zernio, its ads and Gemini are built afresh on request, with keys unsealed from the
// configuration passed in or given directly. Each build asks for an HTTP client with a 120-second
// limit and the app's CA file.
std::shared_ptr<net::Client> App::httpClient() const {
  return net::makeClient(net::ClientConfig{std::chrono::seconds(120), caFile});
}

Zernio App::zernio(const std::string& key) const { return Zernio(httpClient(), zernioBase, key); }

Ads App::ads(const Config& c) const { return Ads(zernio(unseal(c.ZernioKeySealed)), c.AdsAccountID, c.AdAccountID); }

Gemini App::gemini(const Config& c) const { return gemini(unseal(c.GeminiKeySealed), c.Model); }

Gemini App::gemini(const std::string& key, const std::string& model) const {
  return Gemini(geminiBase, key, model, httpClient());
}

}  // namespace qa
