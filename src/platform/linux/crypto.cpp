// Randomness, SHA-256 and key sealing with libsodium.
//
// Sealing: a 32-byte random key in seal.key (0600) in the data folder is mixed
// with /etc/machine-id and the user id into the secretbox key, so a data folder
// copied to another machine or user opens to empty keys. The stored form is
// standard Base64 of nonce + ciphertext.

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// The whole of a small file, or empty; like every descriptor of this layer,
// never inherited by a program started meanwhile.
std::string readSmallFile(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `key` to a file of its own that no other caller can have opened.
Result<fs::path> writePrivateCopy(const fs::path& dataDir, const std::string& key) {
  unsigned char nonce[8];
  randombytes_buf(nonce, sizeof nonce);
  char nonceHex[2 * sizeof nonce + 1];
  sodium_bin2hex(nonceHex, sizeof nonceHex, nonce, sizeof nonce);
  const fs::path tmp = dataDir / ("seal.key." + std::string(nonceHex) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return posixError("open " + tmp.string());
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == key.size() && ::fsync(fd) == 0;
  const int code = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return posixError("write " + tmp.string(), code);
  }
  return tmp;
}

// The stored random part of the key; made on first use. Callers may race to
// make it (several first saves at once, or two processes): each writes a
// complete candidate under a name of its own and links it to the final name,
// which never replaces an existing key, so exactly one candidate wins and the
// others read the winner's.
Result<std::string> sealKeyFile(const fs::path& dataDir, bool create) {
  const fs::path path = dataDir / "seal.key";
  std::string key = readSmallFile(path);
  if (key.size() == crypto_secretbox_KEYBYTES) return key;
  if (!create) return fail("no seal key");
  if (!key.empty()) return fail("seal key unreadable");  // never replace a key that sealed something
  key.resize(crypto_secretbox_KEYBYTES);
  randombytes_buf(key.data(), key.size());
  if (auto made = makeOwnerOnlyDirs(dataDir); !made) return fail(made.error());
  const auto tmp = writePrivateCopy(dataDir, key);
  if (!tmp) return fail(tmp.error());
  const bool won = ::link(tmp->c_str(), path.c_str()) == 0;
  const int code = errno;
  ::unlink(tmp->c_str());
  if (!won && code != EEXIST) return posixError("link " + path.string(), code);
  if (won) {
    // The new name must survive a power cut, or sealed keys would outlive
    // the key that opens them.
    if (const int dir = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return key;
  }
  key = readSmallFile(path);
  if (key.size() != crypto_secretbox_KEYBYTES) return fail("seal key unreadable");
  return key;
}

std::vector<unsigned char> boxKey(const std::string& stored) {
  std::string context = readSmallFile("/etc/machine-id");
  context += ":" + std::to_string(::getuid());
  std::vector<unsigned char> key(crypto_secretbox_KEYBYTES);
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                     reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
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
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), box.data(), key.data());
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
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 box.data() + crypto_secretbox_NONCEBYTES, len - crypto_secretbox_NONCEBYTES,
                                 box.data(), key.data()) != 0) {
    return {};
  }
  return plain;
}

}  // namespace qa::platform
