// The signature core: what a signature binds (the content and the version it
// was signed as) and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "TestEnv.h"
#include "TestInstallation.h"
#include "update/Signature.h"
#include "update/TrustedKeys.h"
#include "update/UpdateThread.h"

using namespace zk40;
using zk40test::TempDir;
using zk40test::WriteFile;

namespace {

struct Keys {
    PublicKey pub, otherPub;
    SecretKey sec, otherSec;
    Keys() {
        std::string error;
        EXPECT_TRUE(NewKeyPair("publisher", &pub, &sec, &error)) << error;
        EXPECT_TRUE(NewKeyPair("stranger", &otherPub, &otherSec, &error)) << error;
    }
};

}  // namespace

TEST(Signature, KeyAndSignatureFilesSurviveTheirTextForm) {
    Keys k;
    EXPECT_NE(k.pub.id, k.otherPub.id);
    PublicKey pub;
    SecretKey sec;
    Signature sig;
    std::string error;
    ASSERT_TRUE(ParsePublicKey(FormatPublicKey(k.pub), &pub, &error)) << error;
    ASSERT_TRUE(ParseSecretKey(FormatSecretKey(k.sec), &sec, &error)) << error;
    EXPECT_EQ(pub.key, k.pub.key);
    EXPECT_EQ(pub.name, "publisher");
    EXPECT_EQ(sec.key, k.sec.key);
    Signature made = SignBytes("x", k.sec, 4000000000u);
    ASSERT_TRUE(ParseSignature(FormatSignature(made), &sig, &error)) << error;
    EXPECT_EQ(sig.version, 4000000000u);
    EXPECT_EQ(sig.sig, made.sig);

    // A key file whose id was edited to pass for another key is refused,
    // as is a secret key offered where a public one belongs.
    std::string forged = FormatPublicKey(k.pub);
    forged.replace(forged.find(k.pub.id), 16, k.otherPub.id);
    EXPECT_FALSE(ParsePublicKey(forged, &pub, &error));
    EXPECT_NE(error.find("id"), std::string::npos) << error;
    EXPECT_FALSE(ParsePublicKey(FormatSecretKey(k.sec), &pub, &error));
    std::string big = FormatSignature(made);
    big.replace(big.find("4000000000"), 10, "4294967296");
    EXPECT_FALSE(ParseSignature(big, &sig, &error));
}

TEST(Signature, OnlyTheSignedContentAndVersionByATrustedKeyPass) {
    Keys k;
    TempDir dir;
    const std::string file = dir / "module.zkz";
    std::string body(100000, '\0');  // longer than one read
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    WriteFile(file, body);
    Signature good;
    std::string error;
    ASSERT_TRUE(SignFile(file, k.sec, 7, &good, &error)) << error;
    EXPECT_EQ(good.keyId, k.pub.id);
    EXPECT_EQ(good.sig, SignBytes(body, k.sec, 7).sig);
    ASSERT_TRUE(VerifyFile(file, good, {k.otherPub, k.pub}, &error)) << error;

    Signature claimsNewer = good;
    claimsNewer.version = 8;
    Signature flippedSig = good;
    flippedSig.sig[10] ^= 1;
    Signature byStranger = SignBytes(body, k.otherSec, 7);
    Signature strangerNamingOurKey = byStranger;
    strangerNamingOurKey.keyId = k.pub.id;
    std::string flippedBody = body;
    flippedBody[99999] ^= 0x40;
    struct Case {
        const char* what;
        Signature sig;
        std::string content;
        std::string reason;
    } cases[] = {
        {"content with a flipped byte", good, flippedBody, "does not match"},
        {"an older signature claiming a newer version", claimsNewer, body, "does not match"},
        {"a damaged signature", flippedSig, body, "does not match"},
        {"a signature by an untrusted key", byStranger, body, "not a trusted key"},
        {"an untrusted signature naming a trusted key", strangerNamingOurKey, body,
         "does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(file, c.content);
        error.clear();
        EXPECT_FALSE(VerifyFile(file, c.sig, {k.pub}, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_FALSE(VerifyFile(dir / "missing", good, {k.pub}, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(Signature, AddressesOfTheConfigurationAndOfSignatures) {
    struct Case {
        const char* server;
        const char* config;
    } servers[] = {
        // Without a scheme the server is asked over TLS.
        {"updates.example.org", "httpsz://updates.example.org/cgi-bin/zk40.update.pl?CURVER=29"},
        {"https://updates.example.org/",
         "httpsz://updates.example.org/cgi-bin/zk40.update.pl?CURVER=29"},
        {"http://10.0.0.1:8080", "httpz://10.0.0.1:8080/cgi-bin/zk40.update.pl?CURVER=29"},
        {"", ""},
    };
    for (const Case& c : servers) EXPECT_EQ(ConfigurationUrl(c.server, "?CURVER=29"), c.config);
    // The signature is never zipped and sits beside the file, before the
    // query that picks the file.
    EXPECT_EQ(SignatureUrl("httpsz://h/cgi-bin/zk40.update.pl?CURVER=29"),
              "https://h/cgi-bin/zk40.update.pl.sig?CURVER=29");
    EXPECT_EQ(SignatureUrl("httpz://h/a.cfg"), "http://h/a.cfg.sig");
    EXPECT_EQ(SignatureUrl("https://h/m.zkz#x"), "https://h/m.zkz.sig#x");
}

// The keys that come with the program and those added to the store are
// trusted together; a stored key filed under another key's id is not.
TEST(Signature, TrustedKeysComeFromTheShippedFolderAndTheStore) {
    zk40test::TestInstallation inst;
    Keys k;
    PublicKey third, fourth;
    SecretKey unused;
    std::string error;
    ASSERT_TRUE(NewKeyPair("third", &third, &unused, &error));
    ASSERT_TRUE(NewKeyPair("fourth", &fourth, &unused, &error));
    const std::string keysDir = inst.dir / "keys";
    ASSERT_EQ(mkdir(keysDir.c_str(), 0755), 0);
    WriteFile(keysDir + "/shipped.pub", FormatPublicKey(k.pub));
    WriteFile(keysDir + "/notes.txt", FormatPublicKey(fourth));  // not a .pub
    const TRegKey& base = inst.app->base;
    ASSERT_TRUE(AddTrustedKey(base, k.pub, &error));  // also shipped: listed once
    ASSERT_TRUE(AddTrustedKey(base, k.otherPub, &error));
    // A key written by hand under the id of another.
    TRegKey(base, std::string(kTrustedKeysKey) + "\\" + third.id)
        .SetString("PUBLICKEY", FormatPublicKey(fourth));
    auto ids = [](const std::vector<PublicKey>& keys) {
        std::vector<std::string> out;
        for (const PublicKey& key : keys) out.push_back(key.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> want{k.pub.id, k.otherPub.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids(LoadTrustedKeys(base, keysDir)), want);
    EXPECT_EQ(ids(StoredTrustedKeys(base)), want);
    EXPECT_TRUE(RemoveTrustedKey(base, k.pub.id));
    EXPECT_FALSE(RemoveTrustedKey(base, k.pub.id));
    EXPECT_FALSE(RemoveTrustedKey(base, "..\\x"));
    // Still shipped, so still trusted.
    EXPECT_EQ(ids(LoadTrustedKeys(base, keysDir)), want);
    EXPECT_EQ(ids(LoadTrustedKeys(base, "")), std::vector<std::string>{k.otherPub.id});
}
