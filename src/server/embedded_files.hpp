#pragma once
// The page and its fonts, built into the program (see cmake/EmbedUi.cmake):
// every file under ui/ at its path below the site's root. The content type is
// chosen at build time from the file's extension; a file of a kind without a
// known type stops the build rather than being served as something else.

#include <span>
#include <string_view>

namespace qa {

struct EmbeddedFile {
  std::string_view path;   // site path, e.g. "/index.html"
  std::string_view type;   // Content-Type, e.g. "text/javascript; charset=utf-8"
  std::string_view bytes;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace qa
