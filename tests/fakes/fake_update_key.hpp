#pragma once
// The fake home server's release key: a fixed test key pair, so a test can
// give the program the public half and the fake's offers verify against it.
// It signs nothing but test offers.

#include <cstdint>
#include <string>

namespace qa::fakes {

// SubjectPublicKeyInfo PEM of the test release key.
std::string updatePublicKeyPem();

// The offer signature (standard Base64 of the DER ECDSA P-256 / SHA-256
// signature of the signed offer text) made with the test release key.
std::string signUpdate(const std::string& platform, const std::string& version, std::int64_t size,
                       const std::string& sha256);

// The test release key's id (offer::keyId of its public half), and its
// signature (standard Base64 DER) of any text: the second offer text or an
// endorsement of another key.
std::string updateKeyId();
std::string signWithUpdateKey(const std::string& text);

}  // namespace qa::fakes
