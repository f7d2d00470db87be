// The bytes of the shell module and of the icons, included by the assembler
// straight from the build folder (QA_SHELL_MODULE_FILE, QA_ICON_DIR).

#include "platform/linux/embedded_shell.hpp"

#include <array>

// Puts a file's bytes into read-only data between the labels name and name_end. The zero byte
// comes after the end label, so it is not counted in the size but gives that label a byte of its
// own to point at. The closing .previous returns the assembler to the section it was in, which the
// code around the macro relies on.
#define QA_EMBED(name, file)          \
  __asm__(                            \
      ".section .rodata\n"            \
      ".balign 16\n"                  \
      ".global " #name "\n" #name     \
      ":\n"                           \
      ".incbin \"" file               \
      "\"\n"                          \
      ".global " #name "_end\n" #name \
      "_end:\n"                       \
      ".byte 0\n"                     \
      ".previous\n")

QA_EMBED(qa_shell_module, QA_SHELL_MODULE_FILE);
QA_EMBED(qa_icon_16, QA_ICON_DIR "/icon-16.png");
QA_EMBED(qa_icon_32, QA_ICON_DIR "/icon-32.png");
QA_EMBED(qa_icon_48, QA_ICON_DIR "/icon-48.png");
QA_EMBED(qa_icon_64, QA_ICON_DIR "/icon-64.png");
QA_EMBED(qa_icon_256, QA_ICON_DIR "/icon-256.png");

extern "C" {
// C linkage keeps these names unmangled, so they match the labels QA_EMBED defines.
extern const unsigned char qa_shell_module[], qa_shell_module_end[];
extern const unsigned char qa_icon_16[], qa_icon_16_end[];
extern const unsigned char qa_icon_32[], qa_icon_32_end[];
extern const unsigned char qa_icon_48[], qa_icon_48_end[];
extern const unsigned char qa_icon_64[], qa_icon_64_end[];
extern const unsigned char qa_icon_256[], qa_icon_256_end[];
}

namespace qa::platform {

namespace {

// The end label is one past the last byte, so the difference is the exact file size.
std::size_t span(const unsigned char* from, const unsigned char* to) { return static_cast<std::size_t>(to - from); }

// The three arrays share one index, so a new icon needs an entry at the same place in each. The
// order must stay smallest first, since largestIconPng takes the last entry.
const std::array<int, 5> kPixels = {16, 32, 48, 64, 256};
const std::array<const unsigned char*, 5> kData = {qa_icon_16, qa_icon_32, qa_icon_48, qa_icon_64, qa_icon_256};
const std::array<std::size_t, 5> kSizes = {span(qa_icon_16, qa_icon_16_end), span(qa_icon_32, qa_icon_32_end),
                                           span(qa_icon_48, qa_icon_48_end), span(qa_icon_64, qa_icon_64_end),
                                           span(qa_icon_256, qa_icon_256_end)};

}  // namespace

std::span<const unsigned char> embeddedShellModule() {
  return {qa_shell_module, span(qa_shell_module, qa_shell_module_end)};
}

EmbeddedIcons embeddedIcons() {
  // The pointers lead into arrays that last as long as the program; the caller frees nothing.
  return {static_cast<int>(kPixels.size()), kPixels.data(), kData.data(), kSizes.data()};
}

std::span<const unsigned char> largestIconPng() { return {kData.back(), kSizes.back()}; }

}  // namespace qa::platform
