#pragma once
// The default records the fakes answer with, for tests that want to name
// them. Everything here is what a fresh FakeServices (or one after clear())
// holds.

#include <string_view>

namespace qa::fakes::data {

// ---- Zernio -----------------------------------------------------------------

// Any non-empty bearer key is accepted, except keys that start with this,
// which are refused with 401 (the wrong-key path). The same holds for Gemini's
// x-goog-api-key.
inline constexpr std::string_view kRefusedKeyPrefix = "bad";

inline constexpr std::string_view kProfileId = "66a0f0c1e4b0a1b2c3d4e5f6";  // the default profile

// GET /accounts: one Facebook page connection and one ads connection.
inline constexpr std::string_view kPageAccountId = "66a0f0c1e4b0a1b2c3d4e601";
inline constexpr std::string_view kPageId = "104857600123456";
inline constexpr std::string_view kPageName = "Boutique Amina Oran";
inline constexpr std::string_view kAdsAccountId = "66a0f0c1e4b0a1b2c3d4e602";  // platform "metaads"
inline constexpr std::string_view kAdsAccountName = "Amina Meta Ads";

// GET /ads/accounts?accountId=<kAdsAccountId>&inScopeOnly=true
inline constexpr std::string_view kAdAccountId = "act_2718281828459045";
inline constexpr std::string_view kAdAccountName = "Boutique Amina";
inline constexpr std::string_view kCurrency = "DZD";
inline constexpr std::string_view kTimezone = "Africa/Algiers";

// GET /ads/accounts/finance: balance "12500.00", amountSpent "48730.50",
// spendCap null, funding "Visa •••• 4242".
inline constexpr double kBalance = 12500.0;
inline constexpr std::string_view kFunding = "Visa •••• 4242";

// GET /ads/tree: four campaigns (newest first), each with one ad set and one
// ad, metrics summed over the asked range and daily rows on timeIncrement=1.
// Their figures against the DZD default target of 120 per conversation:
//  - kIssueCampaign: "active", 3 days old, one delivery issue (an ad rejected),
//    ad-set budget 800/day; no impressions since yesterday.
//  - kPoorCampaign: "active", 6 days old, ad-set budget 700/day, CTR about
//    0.5 %, about 250 per conversation.
//  - kGoodCampaign: "active", 12 days old, campaign budget 1000/day, CTR
//    about 1.6 %, about 80 per conversation (conversations counted only in
//    the funnel).
//  - kPausedCampaign: "paused" 5 days ago, 20 days old, lifetime budget
//    30000; its conversations are counted only in "actions" (funnel 0).
inline constexpr std::string_view kGoodCampaign = "120210000000000101";
inline constexpr std::string_view kGoodAdSet = "120210000000000201";
inline constexpr std::string_view kPoorCampaign = "120210000000000102";
inline constexpr std::string_view kPoorAdSet = "120210000000000202";
inline constexpr std::string_view kIssueCampaign = "120210000000000103";
inline constexpr std::string_view kIssueAdSet = "120210000000000203";
inline constexpr std::string_view kPausedCampaign = "120210000000000104";
inline constexpr std::string_view kPausedAdSet = "120210000000000204";

// Presigned uploads: POST /media/presign hands out
//   uploadUrl = <zernio origin>/uploads/<token>/<filename>  (PUT, hashed while it streams)
//   publicUrl = <zernio origin>/files/<token>/<filename>
// in the fake's own scheme. A PUT to an address never handed out is refused
// with 403.
// POST /ads/videos answers "processing"; the video turns "ready" (with a
// thumbnailUrl <zernio origin>/files/thumbs/<id>.jpg, a small JPEG) on the
// kVideoReadyAfterPolls-th GET /ads/videos/<id>.
inline constexpr int kVideoReadyAfterPolls = 3;

// POST /ads/messaging creates campaigns with ids counting up from this one,
// paused, listed first in the tree with zero figures.
inline constexpr std::string_view kFirstCreatedCampaign = "120210000000009001";

// ---- Gemini -----------------------------------------------------------------

// GET /models lists, in this order: gemini-2.0-flash, gemini-2.5-flash,
// gemini-2.5-flash-lite, gemini-2.5-pro, gemini-2.0-flash-exp,
// gemini-2.5-flash-preview-05-20, gemini-2.5-flash-image,
// gemini-2.5-flash-live (no generateContent), text-embedding-004. The
// program's preferred choice among them is this one:
inline constexpr std::string_view kPreferredModel = "gemini-2.5-flash";

// ---- Home server ------------------------------------------------------------

// POST /api/ping answers {"latest": null} unless FakeServices::offerUpdate
// was called; GET /download/<anything> serves the update bytes.
inline constexpr std::string_view kDefaultUpdateBytes = "QalveroAds fake update executable\n";

}  // namespace qa::fakes::data
