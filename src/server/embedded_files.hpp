#pragma once
// The page and its fonts, built into the program (see cmake/EmbedUi.cmake):
// every file under ui/ at its path below the site's root. The content type is
// chosen at build time from the file's extension; a file of a kind without a
// known type stops the build rather than being served as something else.
// Each file comes with a strong validator and, where that saves enough, a
// gzip form made at build time with a validator of its own.

#include <span>
#include <string_view>

namespace qa {

struct EmbeddedFile {
  std::string_view path;  // site path, e.g. "/index.html"
  std::string_view type;  // Content-Type, e.g. "text/javascript; charset=utf-8"
  std::string_view bytes;
  std::string_view etag;      // entity tag of `bytes`, with its quotes
  std::string_view gzip;      // `bytes` gzip-compressed; empty when not worth it
  std::string_view gzipEtag;  // entity tag of `gzip`
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace qa
