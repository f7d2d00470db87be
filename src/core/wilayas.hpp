#pragma once
// Algeria's 58 provinces, shared by the new-ad form and the region look-up.

#include <span>
#include <string_view>

#include "server/http.hpp"

namespace qa {

struct Wilaya {
  int ID;
  std::string_view NameAr;
  std::string_view NameFr;
};

std::span<const Wilaya> wilayas();
// The province with that official number, or null.
const Wilaya* wilayaByID(int id);

// GET /api/wilayas: the whole table as a JSON list.
void serveWilayas(ServerResponse& res);

}  // namespace qa
