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

}  // namespace qa::home
