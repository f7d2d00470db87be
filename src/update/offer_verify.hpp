#pragma once
// The one step of the offer check that each system's crypto library does:
// ECDSA P-256 / SHA-256 verification. OpenSSL on Linux
// (offer_verify_openssl.cpp), BCrypt on Windows (offer_verify_bcrypt.cpp);
// the build picks one.

#include <string_view>

#include "core/error.hpp"

namespace qa::offer {

// Whether `derSignature` is the signature of `text` by the key in
// `publicKeyPem`. The errors, the same on every system: "update key is not a
// P-256 public key", "signature does not match", "signature check
// unavailable".
Status systemVerify(std::string_view text, std::string_view derSignature, std::string_view publicKeyPem);

}  // namespace qa::offer
