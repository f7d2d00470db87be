#pragma once
// Signed update offers. The home server signs, at publishing time, the text
// that names exactly one executable (platform, version, size and digest) with
// the maker's release key; the program checks that signature against the
// public key it was built with before it stores an offer. A home server that
// is taken over can then withhold updates but never offer a file of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qa::offer {

// The signed text: "qalvero-update", the platform, the version, the size in
// decimal and the digest, joined by "\n", with no line end after the digest.
std::string signedText(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest);

// The second signed text, which carries the facts the first one cannot
// (older programs check only the first): "qalvero-update-2", then the first
// text's five lines, then one "name=value" line per fact, "critical=true" or
// "critical=false" and "key=<key id of the signing key>", with no line end
// after the last. Later facts are appended as further lines.
std::string signedText2(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest,
                        bool critical, std::string_view keyId);

// The text an old release key signs to vouch for a new one:
// "qalvero-key-endorsement", the endorsing key's id and the endorsed key's
// id, joined by "\n", with no line end after the last.
std::string endorsementText(std::string_view endorsingKeyId, std::string_view endorsedKeyId);

// A release key's id: the lower-case hex SHA-256 of its DER
// SubjectPublicKeyInfo. Only a P-256 key has one.
Result<std::string> keyId(std::string_view publicKeyPem);

// Checks `signatureBase64` (a signature as for `verify`) of any `text`
// against `publicKeyPem`, with the same errors.
Status verifyText(std::string_view text, std::string_view signatureBase64, std::string_view publicKeyPem);

// Checks `signatureBase64` (standard Base64 of a DER ECDSA P-256 / SHA-256
// signature) of the signed text against `publicKeyPem` (a SubjectPublicKeyInfo
// PEM of a P-256 key). Succeeds only when the signature matches; the error
// says why not, in a few words fit for one log line.
Status verify(std::string_view platform, std::string_view version, std::int64_t size, std::string_view digest,
              std::string_view signatureBase64, std::string_view publicKeyPem);

// Standard Base64 (with padding) and its strict reverse: any character
// outside the alphabet, a wrong length or misplaced padding is an error.
std::string base64(std::string_view bytes);
Result<std::string> unbase64(std::string_view text);

// The forms a system library without a PEM or DER reader of its own takes
// (BCrypt): the public point of a P-256 SubjectPublicKeyInfo PEM as X and Y,
// 32 bytes each; and a DER signature as r and s, 32 bytes each. Both are
// strict: only the uncompressed named-curve key, and only canonical DER.
Result<std::string> p256PublicPoint(std::string_view publicKeyPem);
Result<std::string> p256RawSignature(std::string_view der);

}  // namespace qa::offer
