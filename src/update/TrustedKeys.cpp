/*
 * Gathers the trusted public keys from two places and edits the stored ones. Shipped keys are read
 * from *.pub files. Stored keys live one per subkey of base\TrustedKeys; each subkey is named by
 * its key id and holds the public key file's text in its PUBLICKEY value. LoadTrustedKeys merges
 * both sets, and a shipped key wins when ids collide.
 */
#include "update/TrustedKeys.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zk40 {

namespace {
constexpr char kKeyValue[] = "PUBLICKEY";

// Accepts lower-case hex only, which matches what PublicKeyId produces.
bool IsKeyId(const std::string& id) {
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}
}  // namespace

std::vector<PublicKey> StoredTrustedKeys(const TRegKey& base) {
    std::vector<PublicKey> out;
    // The key is opened without creating it, so when there is no TrustedKeys key the list is
    // empty.
    TRegKey keys(base, kTrustedKeysKey, false);
    if (!keys.IsValid()) return out;
    std::vector<std::string> ids;
    keys.Store()->ListSubKeys(keys.Id(), &ids);
    // Sorting gives the caller the keys in id order.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        PublicKey k;
        std::string error;
        // The subkey's name must be the key's own id: a key cannot be
        // filed under another's.
        if (ParsePublicKey(TRegKey(keys, id, false).GetString(kKeyValue), &k, &error) && k.id == id)
            out.push_back(std::move(k));
    }
    return out;
}

std::vector<PublicKey> LoadTrustedKeys(const TRegKey& base, const std::string& keysDir) {
    std::vector<PublicKey> out;
    if (!keysDir.empty()) {
        if (DIR* d = opendir(keysDir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                // Files are read in directory order. A file that cannot be read or does not parse
                // is skipped without an error.
                if (!name.ends_with(".pub")) continue;
                std::ifstream in(keysDir + "/" + name, std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                PublicKey k;
                std::string error;
                if (ParsePublicKey(text.str(), &k, &error)) out.push_back(std::move(k));
            }
            closedir(d);
        }
    }
    // A stored key is added only when no shipped key has its id, so a shipped key wins a
    // collision.
    for (PublicKey& k : StoredTrustedKeys(base)) {
        bool have =
            std::any_of(out.begin(), out.end(), [&](const PublicKey& o) { return o.id == k.id; });
        if (!have) out.push_back(std::move(k));
    }
    return out;
}

bool AddTrustedKey(const TRegKey& base, const PublicKey& key, std::string* error) {
    TRegKey keys(base, kTrustedKeysKey);
    TRegKey k(keys, key.id);
    if (!k.IsValid() || !IsKeyId(key.id)) {
        *error = "the store would not take the key";
        return false;
    }
    k.SetString(kKeyValue, FormatPublicKey(key));
    return true;
}

bool RemoveTrustedKey(const TRegKey& base, const std::string& id) {
    TRegKey keys(base, kTrustedKeysKey, false);
    if (!keys.IsValid() || !IsKeyId(id) || !TRegKey(keys, id, false).IsValid()) return false;
    // A zero result from DeleteSubKeyTree counts as removed.
    return keys.DeleteSubKeyTree(id) == 0;
}

}  // namespace zk40
