#pragma once
// The public keys whose signatures the update accepts: those that come with
// the program (*.pub files in the shipped data folder's "keys" folder) and
// those an administrator added, kept in the store below base\TrustedKeys,
// one subkey per key id holding the public key file's text.
#include <string>
#include <vector>

#include "store/Store.h"
#include "update/Signature.h"

namespace zk40 {

inline constexpr char kTrustedKeysKey[] = "TrustedKeys";

// The shipped keys in keysDir ("" for none) and the store's, each once.
// A stored key whose text does not parse is left out.
std::vector<PublicKey> LoadTrustedKeys(const TRegKey& base, const std::string& keysDir);
// The keys added to the store, in id order.
std::vector<PublicKey> StoredTrustedKeys(const TRegKey& base);
bool AddTrustedKey(const TRegKey& base, const PublicKey& key, std::string* error);
// False when no stored key has that id.
bool RemoveTrustedKey(const TRegKey& base, const std::string& id);

}  // namespace zk40
