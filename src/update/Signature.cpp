/*
 * Implements the key, signature and verification functions on top of libsodium. Keys and
 * signatures are read and written as a header line followed by "field: value" lines, with raw
 * bytes in hex. Signing and verifying follow one path: a BLAKE2b-512 digest of the content
 * (streamed from disk by DigestFile, or hashed in memory by SignBytes) is wrapped by Message
 * together with a context string and the version, and Ed25519 signs or checks that message.
 * NewKeyPair, SignFile, SignBytes and VerifyFile call SignatureLibraryReady first, and it is cheap
 * to repeat.
 */
#include "update/Signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace zk40 {

namespace {

// Each text file's first line must equal one of these exactly, including the trailing " 1", so a
// file with another number is refused as not being such a file.
constexpr char kPublicHeader[] = "zk40-public-key 1";
constexpr char kSecretHeader[] = "zk40-secret-key 1";
constexpr char kSignatureHeader[] = "zk40-signature 1";
// Keeps these signatures from meaning anything to another program that
// happens to trust the same key.
constexpr char kContext[] = "zk40 signed file 1";

// Turns raw bytes into lower-case hex, two digits per byte. sodium_bin2hex writes a terminating
// zero, which is why the buffer has one extra byte that pop_back then drops: 8 bytes take a
// 17-byte buffer and come out as 16 digits.
std::string Hex(const std::string& raw) {
    std::string out(raw.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    out.pop_back();
    return out;
}

// Turns hex back into exactly want bytes. The text must have exactly twice that many digits, must
// contain no separators (the ignore set is null), and must be used up to its end. A 32-byte public
// key needs 64 digits, so 63 or 65 digits fail before any decoding.
bool Unhex(const std::string& hex, size_t want, std::string* out) {
    if (hex.size() != want * 2) return false;
    out->assign(want, '\0');
    size_t got = 0;
    const char* end = nullptr;
    return sodium_hex2bin(reinterpret_cast<unsigned char*>(out->data()), want, hex.data(),
                          hex.size(), nullptr, &got, &end) == 0 &&
           got == want && end == hex.data() + hex.size();
}

// "field: value" lines after the header line; false when the header differs
// or a line has no ": ".
bool Fields(const std::string& text, const char* header,
            std::vector<std::pair<std::string, std::string>>* out) {
    std::istringstream in(text);
    std::string line;
    // std::getline keeps a trailing carriage return, so a header line ending in CR LF does not
    // equal header and the whole text is refused.
    if (!std::getline(in, line) || line != header) return false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // The line is split at the first ": " only, so a value may itself contain ": ". Duplicate
        // field names are all kept, and Field returns the first one.
        size_t colon = line.find(": ");
        if (colon == std::string::npos) return false;
        out->emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return true;
}

// Returns the first value with that name, or an empty string when there is none. Each caller then
// rejects an empty value through its own length, format or id check.
std::string Field(const std::vector<std::pair<std::string, std::string>>& f,
                  const std::string& name) {
    for (const auto& [k, v] : f)
        if (k == name) return v;
    return {};
}

// A valid name has 1 to 200 bytes and no byte below 0x20, so no newline or other control character
// can break the one-field-per-line format. Bytes of 0x80 and above pass, so UTF-8 names are
// allowed.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// The message a signature covers: context, version, digest of the content.
std::string Message(uint32_t version, const unsigned char digest[crypto_generichash_BYTES_MAX]) {
    // sizeof counts the terminating zero, so the message starts with the context's bytes plus one
    // zero byte. Changing the context text changes every signature.
    std::string m(kContext, sizeof kContext);
    // The version goes in as four little-endian bytes: 258 (0x102) becomes 02 01 00 00. The
    // message is always the context, then these 4 bytes, then the 64-byte digest.
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    m.append(reinterpret_cast<const char*>(digest), crypto_generichash_BYTES_MAX);
    return m;
}

bool DigestFile(const std::string& path, unsigned char digest[crypto_generichash_BYTES_MAX],
                std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    crypto_generichash_state st;
    // Uses unkeyed BLAKE2b with the 64-byte output, the same digest SignBytes computes in a single
    // call. A file and the same bytes held in memory therefore give the same message.
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried rather than reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        crypto_generichash_update(&st, buf, static_cast<size_t>(n));
    }
    ::close(fd);
    crypto_generichash_final(&st, digest, crypto_generichash_BYTES_MAX);
    return true;
}

}  // namespace

bool SignatureLibraryReady(std::string* error) {
    // sodium_init returns 0 the first time and 1 when libsodium is already initialised; both mean
    // success, so this may be called before every operation.
    if (sodium_init() >= 0) return true;
    if (error) *error = "the signature library (libsodium) could not start";
    return false;
}

// Hashes the raw key with BLAKE2b-256 and keeps only the first 8 bytes, which become the 16-digit
// hex id. Any byte string is hashed, so checking the key's length is left to the caller.
std::string PublicKeyId(const std::string& rawPublicKey) {
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(rawPublicKey.data()),
                       rawPublicKey.size(), nullptr, 0);
    return Hex(std::string(reinterpret_cast<char*>(h), 8));
}

bool NewKeyPair(const std::string& name, PublicKey* pub, SecretKey* sec, std::string* error) {
    if (!SignatureLibraryReady(error)) return false;
    if (!ValidName(name)) {
        *error = "a key name must be 1 to 200 printable characters";
        return false;
    }
    // libsodium's 64-byte secret key carries the public key in its last 32 bytes. ParseSecretKey
    // relies on this to recompute the id.
    std::string pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                        reinterpret_cast<unsigned char*>(sk.data()));
    *pub = PublicKey{name, PublicKeyId(pk), pk};
    *sec = SecretKey{name, PublicKeyId(pk), sk};
    // Wipes only this local copy of the secret key; the copy placed in *sec is the caller's to
    // keep or wipe.
    sodium_memzero(sk.data(), sk.size());
    return true;
}

std::string FormatPublicKey(const PublicKey& k) {
    return std::string(kPublicHeader) + "\nname: " + k.name + "\nid: " + k.id +
           "\nkey: " + Hex(k.key) + "\n";
}

std::string FormatSecretKey(const SecretKey& k) {
    return std::string(kSecretHeader) + "\nname: " + k.name + "\nid: " + k.id +
           "\nkey: " + Hex(k.key) + "\n";
}

std::string FormatSignature(const Signature& s) {
    return std::string(kSignatureHeader) + "\nid: " + s.keyId +
           "\nversion: " + std::to_string(s.version) + "\nsignature: " + Hex(s.sig) + "\n";
}

bool ParsePublicKey(const std::string& text, PublicKey* out, std::string* error) {
    std::vector<std::pair<std::string, std::string>> f;
    PublicKey k;
    // Fields fails both on a wrong header and on a line without ": ", and both cases get this
    // message.
    if (!Fields(text, kPublicHeader, &f)) {
        *error =
            "not a public key file (it must start with \"" + std::string(kPublicHeader) + "\")";
        return false;
    }
    k.name = Field(f, "name");
    k.id = Field(f, "id");
    if (!ValidName(k.name) || !Unhex(Field(f, "key"), crypto_sign_PUBLICKEYBYTES, &k.key)) {
        *error = "the public key file is damaged (its name or key line)";
        return false;
    }
    // The id is recomputed from the key, so an edited key line or id line is caught at parse time
    // rather than at verification.
    if (k.id != PublicKeyId(k.key)) {
        *error = "the public key file is damaged (its id is not its key's)";
        return false;
    }
    *out = std::move(k);
    return true;
}

bool ParseSecretKey(const std::string& text, SecretKey* out, std::string* error) {
    std::vector<std::pair<std::string, std::string>> f;
    SecretKey k;
    if (!Fields(text, kSecretHeader, &f)) {
        *error =
            "not a secret key file (it must start with \"" + std::string(kSecretHeader) + "\")";
        return false;
    }
    k.name = Field(f, "name");
    k.id = Field(f, "id");
    if (!ValidName(k.name) || !Unhex(Field(f, "key"), crypto_sign_SECRETKEYBYTES, &k.key)) {
        *error = "the secret key file is damaged (its name or key line)";
        return false;
    }
    // The public half is the secret key's second half.
    if (k.id != PublicKeyId(k.key.substr(crypto_sign_SECRETKEYBYTES - crypto_sign_PUBLICKEYBYTES))) {
        *error = "the secret key file is damaged (its id is not its key's)";
        return false;
    }
    *out = std::move(k);
    return true;
}

bool ParseSignature(const std::string& text, Signature* out, std::string* error) {
    std::vector<std::pair<std::string, std::string>> f;
    Signature s;
    if (!Fields(text, kSignatureHeader, &f)) {
        *error = "it is not a signature file";
        return false;
    }
    s.keyId = Field(f, "id");
    std::string version = Field(f, "version");
    std::string raw;
    // The id must be 16 hex digits (8 bytes). The version must have 1 to 10 decimal digits, which
    // keeps stoull from overflowing, and must then be at most 0xFFFFFFFF: 4294967295 passes, but
    // 4294967296 has 10 digits and still fails. The signature must decode to exactly 64 bytes.
    if (s.keyId.size() != 16 || !Unhex(s.keyId, 8, &raw) || version.empty() ||
        version.size() > 10 || version.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(version) > 0xFFFFFFFFull ||
        !Unhex(Field(f, "signature"), crypto_sign_BYTES, &s.sig)) {
        *error = "the signature file is damaged";
        return false;
    }
    // The checks above already bound the value to 32 bits, so this cast loses nothing.
    s.version = static_cast<uint32_t>(std::stoull(version));
    *out = std::move(s);
    return true;
}

// Hashes the whole buffer in one call and builds the same message as SignFile, so VerifyFile
// accepts the result for a file holding these bytes.
Signature SignBytes(const std::string& data, const SecretKey& key, uint32_t version) {
    SignatureLibraryReady();
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    std::string m = Message(version, digest);
    // The signature names its key by the secret key's id field and carries the version that went
    // into the message, so the verifier can rebuild the same message.
    Signature s{key.id, version, std::string(crypto_sign_BYTES, '\0')};
    crypto_sign_detached(reinterpret_cast<unsigned char*>(s.sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         reinterpret_cast<const unsigned char*>(key.key.data()));
    return s;
}

bool SignFile(const std::string& path, const SecretKey& key, uint32_t version, Signature* out,
              std::string* error) {
    if (!SignatureLibraryReady(error)) return false;
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // If the file cannot be read, *out is left untouched and the reason is in *error.
    if (!DigestFile(path, digest, error)) return false;
    std::string m = Message(version, digest);
    Signature s{key.id, version, std::string(crypto_sign_BYTES, '\0')};
    crypto_sign_detached(reinterpret_cast<unsigned char*>(s.sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         reinterpret_cast<const unsigned char*>(key.key.data()));
    *out = std::move(s);
    return true;
}

bool VerifyFile(const std::string& path, const Signature& sig,
                const std::vector<PublicKey>& trusted, std::string* error) {
    if (!SignatureLibraryReady(error)) return false;
    const PublicKey* key = nullptr;
    // Only a trusted key with this id and a 32-byte key counts. When several keys match, the last
    // one in the list is used.
    for (const PublicKey& k : trusted)
        if (k.id == sig.keyId && k.key.size() == crypto_sign_PUBLICKEYBYTES) key = &k;
    if (!key) {
        *error = "it is signed by key " + sig.keyId + ", which is not a trusted key";
        return false;
    }
    // The digest is taken only after a key is found, so a signature from an unknown key fails
    // without reading the file.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    if (!DigestFile(path, digest, error)) return false;
    std::string m = Message(sig.version, digest);
    // The length check comes first, so crypto_sign_verify_detached never reads a signature shorter
    // than 64 bytes. The message uses the version stated in the signature file; a changed version
    // gives a different message, and the check fails.
    if (sig.sig.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.sig.data()),
                                    reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                    reinterpret_cast<const unsigned char*>(key->key.data())) != 0) {
        *error = "its signature does not match its content (the file was altered or damaged)";
        return false;
    }
    return true;
}

}  // namespace zk40
