// Randomness and SHA-256 from BCrypt; sealing with the data-protection API
// for the current user (a sealed key opens only for the same user on the same
// machine). The sealed form is the protected blob in standard Base64, with
// nothing of our own around it.

#include <windows.h>
// After windows.h, whose types they use.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

BCRYPT_ALG_HANDLE sha256Algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return alg;
}

std::string base64(const BYTE* data, DWORD size) {
  if (size == 0) return {};
  DWORD n = 0;
  constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!::CryptBinaryToStringA(data, size, flags, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!::CryptBinaryToStringA(data, size, flags, out.data(), &n)) return {};
  out.resize(n);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Standard Base64 only: the system's decoder also takes blanks and line ends
// inside, which a stored value never has.
std::vector<BYTE> unbase64(std::string_view text) {
  for (const char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return {};
  }
  if (text.empty() || text.size() % 4 != 0) return {};
  DWORD n = 0;
  if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                              nullptr)) {
    return {};
  }
  std::vector<BYTE> out(n);
  if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &n,
                              nullptr, nullptr)) {
    return {};
  }
  out.resize(n);
  return out;
}

}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
  const NTSTATUS rc =
      ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (rc < 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(rc));
    return fail(std::string("random source: BCryptGenRandom failed with ") + code);
  }
  return {};
}

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCRYPT_ALG_HANDLE alg = sha256Algorithm()) ::BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) ::BCryptDestroyHash(state_->hash);
}

void Sha256::update(std::string_view bytes) {
  if (state_->hash == nullptr) return;
  while (!bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    bytes.remove_prefix(chunk);
  }
}

std::string Sha256::finishHex() {
  std::uint8_t digest[32] = {};
  if (state_->hash == nullptr) return {};
  ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  ::BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (const std::uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  return hex;
}

Result<std::string> seal(const fs::path&, std::string_view plain) {
  BYTE empty = 0;
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               plain.empty() ? &empty : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail("DPAPI protect: " + win::systemMessage(::GetLastError()));
  }
  std::string text = base64(out.pbData, out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  if (text.empty()) return fail("DPAPI protect: the sealed key could not be written as text");
  return text;
}

std::string unseal(const fs::path&, std::string_view sealed) {
  std::vector<BYTE> blob = unbase64(sealed);
  if (blob.empty()) return {};
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB out{};
  // Another user's, another machine's or damaged data: the key reads as empty
  // ("DPAPI unprotect: …" is never shown).
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace qa::platform
