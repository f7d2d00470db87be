#pragma once
// New-ad checking and creation: the local form rules and what the shared
// preparation hands to the check and create handlers.

#include <string>

#include "core/instant.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "zernio/ads.hpp"

namespace qa {

// What `App::prepare` hands over when the caller may continue.
struct PreparedAd {
  Ads client;   // for the snapshot's ad account
  Json body;    // the messaging request body
  Config cfg;   // the configuration snapshot everything was decided on
  AdForm form;  // cleaned by formProblem
  Media media;  // the chosen library item
};

// Cleans the form's texts in place (trimmed, cut to their code-point limits)
// and applies the local rules in order; the first rule that fails gives the
// user's sentence, an acceptable form gives empty text. `now` gives today's
// local date; `cfg` the daily limit and currency.
std::string formProblem(AdForm& form, bool mediaFound, Instant now, const Config& cfg, const Media& media);

}  // namespace qa
