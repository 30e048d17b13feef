#pragma once
// Ed25519 signatures (libsodium) for what an update brings: configurations,
// module archives, module files and executables. A publisher signs a file
// with a secret key; the signature is a small text file beside it
// ("FILE.sig") that names the key by its id and states the version the
// publisher signed the file as. The signed message binds the version to a
// BLAKE2b-512 digest of the file, so an older signed file cannot be passed
// off as a newer one.
//
// Key and signature files are short text files:
//   zk40-public-key 1 / zk40-secret-key 1 / zk40-signature 1
//   name: NAME        (keys only)
//   id: 16 hex digits (the first 8 bytes of BLAKE2b-256 of the public key)
//   key: hex          (keys only: 32 bytes public, 64 bytes secret)
//   version: N        (signatures only, decimal 32-bit)
//   signature: hex    (signatures only, 64 bytes)
#include <cstdint>
#include <string>
#include <vector>

namespace zk40 {

struct PublicKey {
    std::string name;
    std::string id;   // 16 lower-case hex digits
    std::string key;  // 32 raw bytes
};

struct SecretKey {
    std::string name;
    std::string id;
    std::string key;  // 64 raw bytes (libsodium's seed + public key form)
};

struct Signature {
    std::string keyId;
    uint32_t version = 0;
    std::string sig;  // 64 raw bytes
};

// False (reason in error) when libsodium cannot start.
bool SignatureLibraryReady(std::string* error = nullptr);

// A new key pair named name (a name only: "." and newlines are refused).
bool NewKeyPair(const std::string& name, PublicKey* pub, SecretKey* sec, std::string* error);
// The id a public key goes by.
std::string PublicKeyId(const std::string& rawPublicKey);

std::string FormatPublicKey(const PublicKey& k);
std::string FormatSecretKey(const SecretKey& k);
std::string FormatSignature(const Signature& s);
// Parsers: false with the reason when the text is not such a file or its
// parts do not agree (an id that is not the key's).
bool ParsePublicKey(const std::string& text, PublicKey* out, std::string* error);
bool ParseSecretKey(const std::string& text, SecretKey* out, std::string* error);
bool ParseSignature(const std::string& text, Signature* out, std::string* error);

// Reads the file at path and signs it as version with the key.
bool SignFile(const std::string& path, const SecretKey& key, uint32_t version, Signature* out,
              std::string* error);
// The same for bytes already in memory.
Signature SignBytes(const std::string& data, const SecretKey& key, uint32_t version);

// Checks a signature of the file at path against the trusted keys. On
// success, *version is the version it was signed as. On failure, error says
// why in a user's terms: the key is not trusted, the signature does not
// match the file, the file cannot be read.
bool VerifyFile(const std::string& path, const Signature& sig,
                const std::vector<PublicKey>& trusted, std::string* error);

}  // namespace zk40
