#pragma once
// The page and its fonts, built into the program (see cmake/EmbedUi.cmake).

#include <span>
#include <string_view>

namespace qa {

struct EmbeddedFile {
  std::string_view path;   // site path, e.g. "/index.html"
  std::string_view bytes;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace qa
