#pragma once
// Algeria's 58 provinces, shared by the new-ad form, the region look-up, the
// ad writer's audience and the page's list.

#include <span>
#include <string_view>

namespace qa {

struct Wilaya {
  int ID;
  std::string_view NameAr;
  std::string_view NameFr;
};

std::span<const Wilaya> wilayas();
// The province with that official number, or null.
const Wilaya* wilayaByID(int id);

}  // namespace qa
