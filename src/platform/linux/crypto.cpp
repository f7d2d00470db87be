// Randomness, SHA-256 and key sealing with libsodium.
//
// Sealing: a 32-byte random key in seal.key (0600) in the data folder is mixed
// with /etc/machine-id and the user id into the secretbox key, so a data folder
// copied to another machine or user opens to empty keys. The stored form is
// standard Base64 of nonce + ciphertext.

#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/linux/posix_error.hpp"
#include "platform/platform.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored random part of the key; made on first use.
Result<std::string> sealKeyFile(const fs::path& dataDir, bool create) {
  const fs::path path = dataDir / "seal.key";
  std::string key = readSmallFile(path);
  if (key.size() == crypto_secretbox_KEYBYTES) return key;
  if (!create) return fail("no seal key");
  key.resize(crypto_secretbox_KEYBYTES);
  randombytes_buf(key.data(), key.size());
  if (auto made = makeOwnerOnlyDirs(dataDir); !made) return fail(made.error());
  const fs::path tmp = dataDir / "seal.key.tmp";
  if (auto w = writeFileDurably(tmp, key); !w) return fail(w.error());
  // link() fails if another thread made the key meanwhile; theirs then wins.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    auto err = posixError("link " + path.string());
    ::unlink(tmp.c_str());
    return fail(err.error());
  }
  ::unlink(tmp.c_str());
  key = readSmallFile(path);
  if (key.size() != crypto_secretbox_KEYBYTES) return fail("seal key unreadable");
  return key;
}

std::vector<unsigned char> boxKey(const std::string& stored) {
  std::string context = readSmallFile("/etc/machine-id");
  context += ":" + std::to_string(::getuid());
  std::vector<unsigned char> key(crypto_secretbox_KEYBYTES);
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(context.data()),
                     context.size(), reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
  return key;
}

}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
  if (!sodiumReady()) return fail("random source unavailable");
  randombytes_buf(out.data(), out.size());
  return {};
}

struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sodiumReady();
  crypto_hash_sha256_init(&state_->st);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::finishHex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->st, digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);  // lower case, high half first
  return hex;
}

Result<std::string> seal(const fs::path& dataDir, std::string_view plain) {
  if (!sodiumReady()) return fail("seal: sodium unavailable");
  auto stored = sealKeyFile(dataDir, true);
  if (!stored) return fail(Error::wrap("seal: ", stored.error()));
  const auto key = boxKey(*stored);
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), box.data(), key.data());
  std::string out(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string unseal(const fs::path& dataDir, std::string_view sealed) {
  if (sealed.empty() || !sodiumReady()) return {};
  std::vector<unsigned char> box(sealed.size());
  std::size_t len = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return {};
  auto stored = sealKeyFile(dataDir, false);
  if (!stored) return {};
  const auto key = boxKey(*stored);
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box.data() + crypto_secretbox_NONCEBYTES,
                                 len - crypto_secretbox_NONCEBYTES, box.data(), key.data()) != 0) {
    return {};
  }
  return plain;
}

}  // namespace qa::platform
