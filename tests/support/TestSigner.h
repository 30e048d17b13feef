#pragma once
// A publisher's key for the update tests: it signs what the test server
// serves, and the test installation trusts it the way an administrator
// would (in the store), so the rule for network files is the real one.
#include <string>

#include "TestHttpServer.h"
#include "store/Store.h"
#include "update/Signature.h"
#include "update/TrustedKeys.h"
#include "update/UpdateThread.h"

namespace zk40test {

struct TestSigner {
    zk40::PublicKey pub;
    zk40::SecretKey sec;

    explicit TestSigner(const std::string& name = "test publisher") {
        std::string error;
        zk40::NewKeyPair(name, &pub, &sec, &error);
    }
    void Trust(const zk40::TRegKey& base) const {
        std::string error;
        zk40::AddTrustedKey(base, pub, &error);
    }
    std::string SignatureText(const std::string& content, uint32_t version) const {
        return zk40::FormatSignature(zk40::SignBytes(content, sec, version));
    }
    // Serves at the signature address of path a signature of content (what
    // the file at path unpacks to).
    void ServeSignature(TestHttpServer& server, const std::string& path, const std::string& content,
                        uint32_t version) const {
        server.Serve(SignaturePath(path), SignatureText(content, version));
    }
    // Serves body at path and its signature beside it.
    void ServeSigned(TestHttpServer& server, const std::string& path, const std::string& body,
                     uint32_t version) const {
        server.Serve(path, body);
        ServeSignature(server, path, body, version);
    }
    static std::string SignaturePath(const std::string& path) {
        // The same rule the program uses, on a path instead of an address.
        return zk40::SignatureUrl("http://h" + path).substr(8);
    }
};

}  // namespace zk40test
