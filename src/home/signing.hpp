#pragma once
// The release key: made once by `keygen`, kept on the machine that publishes,
// never needed by a serving instance (offers carry the signature made at
// publishing time).

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace qa::home {

// Writes a new ECDSA P-256 pair: the private key as unencrypted PKCS#8 PEM,
// owner-only, and the public key as SubjectPublicKeyInfo PEM. Refuses to
// overwrite an existing file: replacing a release key by mistake would make
// every later offer unverifiable by the programs already out there.
Status makeKeyPair(const std::filesystem::path& privatePem, const std::filesystem::path& publicPem);

// The standard Base64 of the DER ECDSA P-256 / SHA-256 signature of the
// offer's signed text, with the private key in `privatePem` (a file).
Result<std::string> signOffer(const std::filesystem::path& privatePem, const std::string& platform,
                              const std::string& version, std::int64_t size, const std::string& digest);

// The second signature of an offer: the signing key's id and the standard
// Base64 of the signature of offer::signedText2 with `critical` and that id.
struct SecondSignature {
  std::string keyId;
  std::string signature2;
};
Result<SecondSignature> signOffer2(const std::filesystem::path& privatePem, const std::string& platform,
                                   const std::string& version, std::int64_t size, const std::string& digest,
                                   bool critical);

// An endorsement of the key in `newPublicPem` by the release key in
// `oldPrivatePem`, written as <data>/keys/<new key id>.json =
// {"pem", "endorsedBy", "signature"} (readable by the serving user, like
// release.json). Refuses a key that is not P-256, the old key itself, and a
// key already endorsed. Returns the file written.
Result<std::filesystem::path> endorseKey(const std::filesystem::path& data, const std::filesystem::path& oldPrivatePem,
                                         const std::filesystem::path& newPublicPem);

}  // namespace qa::home
