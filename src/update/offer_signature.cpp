/*
 * Builds the exact texts that release keys sign, and reads the encodings that signatures and keys
 * arrive in. A check decodes the Base64 signature to DER and hands it, with the text and the PEM
 * key, to the system's crypto library. For a library that reads neither PEM nor DER, strict
 * readers cut the key down to its point and the signature to two fixed-width numbers. The same key
 * reader feeds the key id, so an id exists only for a key that the reader accepts. All functions
 * are stateless and report bad input as an error result.
 */
#include "update/offer_signature.hpp"

#include "platform/platform.hpp"
#include "update/offer_verify.hpp"

namespace qa::offer {

namespace {

// A character's position is its six-bit value, and both directions use this one table. '=' is not
// in it, so padding anywhere but at the end fails in decoding.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// Signer and checker must produce these bytes identically: a changed separator or an added line
// end makes every existing signature fail.
std::string signedText(std::string_view platform, std::string_view version, std::int64_t size,
                       std::string_view digest) {
  std::string text = "qalvero-update\n";
  text.append(platform).append("\n").append(version).append("\n");
  text.append(std::to_string(size)).append("\n").append(digest);
  return text;
}

std::string signedText2(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest,
                        bool critical, std::string_view keyId) {
  // The first line differs from that of the other signed texts, so a signature made for one kind
  // of text does not match another.
  std::string text = "qalvero-update-2\n" + signedText(platform, version, size, digest);
  text.append(critical ? "\ncritical=true" : "\ncritical=false");
  text.append("\nkey=").append(keyId);
  return text;
}

std::string endorsementText(std::string_view endorsingKeyId, std::string_view endorsedKeyId) {
  std::string text = "qalvero-key-endorsement\n";
  text.append(endorsingKeyId).append("\n").append(endorsedKeyId);
  return text;
}

std::string base64(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char first, because a plain char may be signed and a byte from 0x80 up would
  // then set the higher bits of the group.
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain, and the missing ones count as zero. "M" (77) gives the values 19
    // and 16, so "TQ==".
    const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("not Base64");
  // At most two padding characters are taken off; a third stays in the text and fails as an
  // unknown character. Empty text passes and decodes to no bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Old bits are never cleared and finally shift out at the top, which is harmless for an unsigned
  // value, since only the low bits are read. For "TQ==" it ends as 1232: the upper bits give 77
  // and the four left over are zero. "TR==" leaves a one there and is refused.
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = sextet(text[i]);
    if (v < 0) return fail("not Base64");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over by padding must be zero, or two texts would decode to
  // the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("not Base64");
  return out;
}

Status verifyText(std::string_view text, std::string_view signatureBase64, std::string_view publicKeyPem) {
  // Checked first because empty text is valid Base64 and would otherwise reach the crypto library
  // as an empty signature.
  if (signatureBase64.empty()) return fail("no signature");
  auto der = unbase64(signatureBase64);
  if (!der) return fail("signature is not Base64");
  return systemVerify(text, *der, publicKeyPem);
}

Status verify(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest,
              std::string_view signatureBase64, std::string_view publicKeyPem) {
  // Covers the first signed text only; a signature of the second goes through verifyText with the
  // text from signedText2.
  return verifyText(signedText(platform, version, size, digest), signatureBase64, publicKeyPem);
}

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

// The DER of every uncompressed P-256 named-curve SubjectPublicKeyInfo up to
// the point: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING
// { 0 unused bits, 0x04 (uncompressed) ... } }. DER has one encoding of it.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// One DER INTEGER at `at` that fits 32 bytes unsigned, left-padded into
// `out`; moves `at` past it.
bool readInteger(std::string_view der, std::size_t& at, std::string& out) {
  // Tag and length byte must both be there before either is read.
  if (at + 2 > der.size() || der[at] != 0x02) return false;
  const std::size_t len = static_cast<unsigned char>(der[at + 1]);
  at += 2;
  // 33 allows for 32 bytes of value plus a leading zero. It also turns away the long length form,
  // whose first byte is 0x80 or more.
  if (len == 0 || len > 33 || at + len > der.size()) return false;
  std::string_view value = der.substr(at, len);
  at += len;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };
  if (byte(0) & 0x80) return false;  // negative
  if (byte(0) == 0) {
    // A leading zero only where the next byte would read as negative.
    if (len == 1) return false;  // r and s are never zero
    if (!(byte(1) & 0x80)) return false;
    value.remove_prefix(1);
  }
  // Reached with 33 bytes when there was no leading zero to remove, and the subtraction below
  // would then wrap.
  if (value.size() > 32) return false;
  // Appends rather than assigns, so two calls on the same string place r and s side by side. The
  // content 05 becomes 31 zero bytes and then 05.
  out.append(32 - value.size(), '\0').append(value);
  return true;
}

// The DER of a P-256 SubjectPublicKeyInfo PEM, checked to be one.
Result<std::string> p256Spki(std::string_view pem) {
  // Text before the first marker and after the end marker is ignored. A PEM with another label,
  // such as a certificate, has no match and is refused.
  const auto begin = pem.find(kPemBegin);
  const auto end = pem.find(kPemEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return fail("update key is not a P-256 public key");
  }
  std::string body;
  // Line breaks and blanks are dropped here because unbase64 accepts no whitespace.
  for (const char c : pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto der = unbase64(body);
  constexpr std::size_t kPrefix = sizeof kSpkiPrefix;
  // The 27 bytes of prefix and 64 of X and Y make 91 in all, which agrees with the outer length
  // byte 0x59 (89) plus its two header bytes. Whether the point lies on the curve is not checked
  // here.
  if (!der || der->size() != kPrefix + 64 ||
      std::string_view(*der).substr(0, kPrefix) !=
          std::string_view(reinterpret_cast<const char*>(kSpkiPrefix), kPrefix)) {
    return fail("update key is not a P-256 public key");
  }
  return std::move(*der);
}

}  // namespace

Result<std::string> p256PublicPoint(std::string_view pem) {
  auto der = p256Spki(pem);
  if (!der) return fail(der.error());
  // The prefix ends with the 0x04 marker, so what remains is exactly X and Y.
  return der->substr(sizeof kSpkiPrefix);
}

Result<std::string> keyId(std::string_view publicKeyPem) {
  auto der = p256Spki(publicKeyPem);
  if (!der) return fail(der.error());
  platform::Sha256 digest;
  // Hashes the decoded DER, not the PEM text, so the same key wrapped at another line width keeps
  // its id.
  digest.update(*der);
  return digest.finishHex();
}

Result<std::string> p256RawSignature(std::string_view der) {
  // SEQUENCE { INTEGER r, INTEGER s }: at most 72 bytes, so a short length.
  if (der.size() < 2 || der[0] != 0x30 || static_cast<unsigned char>(der[1]) != der.size() - 2) {
    return fail("signature does not match");
  }
  std::string raw;
  std::size_t at = 2;
  // r is read before s, each call moving the position on. Ending exactly at the size refuses extra
  // bytes inside the sequence, and success always yields 64 bytes.
  if (!readInteger(der, at, raw) || !readInteger(der, at, raw) || at != der.size()) {
    return fail("signature does not match");
  }
  return raw;
}

}  // namespace qa::offer
