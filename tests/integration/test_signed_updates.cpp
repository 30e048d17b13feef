// The real program against a real HTTP server that serves signed files and
// tampered ones: it takes exactly the files signed by a key it trusts, as
// the version the catalogue announces or newer, and its status texts say
// why it refused the others.
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "ProgramFixture.h"
#include "TestHttpServer.h"
#include "TestSigner.h"
#include "update/Signature.h"

using namespace zk40;
using namespace zk40test;

namespace {

// The publisher's key is trusted in SetUp; the stranger's key is never trusted here, and only the
// third test trusts it, through the command-line tool.
struct SignedUpdateFixture : RealProgramFixture {
    TestHttpServer server;
    TestSigner publisher, stranger{"stranger"};

    void SetUp() override {
        // Requests to the local test server must bypass any proxy taken from the environment.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        app->base.SetDword("ShippedModules", 1);
        app->base.SetDword("ConnType", 0);
        // Stores the publisher's public key in the base key, so the program accepts files this
        // signer signs.
        publisher.Trust(app->base);
    }
    // Runs the command-line tool with the fixture's environment and a 30000 ms limit, captures its
    // output into out, and returns the exit code.
    int Zk40(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{ZK40_CLI_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, out, 30000, Env());
    }
    std::string Url(const std::string& path) const { return "http://" + server.Address() + path; }
    // Starts the program (with a configuration run from /cfg when asked),
    // waits until its output shows one of `ends`, stops it; the output.
    std::string Run(bool configure, const std::vector<std::string>& ends) {
        // LocalUpdate stays in the store, so later runs with configure false still fetch from the
        // same catalogue.
        if (configure) app->base.SetString("LocalUpdate", Url("/cfg"));
        ChildProcess p = Start({}, {{"ZK40_VERBOSE", "1"}});
        auto ended = [&] {
            for (const std::string& e : ends)
                if (p.Output().find(e) != std::string::npos) return true;
            return false;
        };
        // EXPECT rather than ASSERT, so the process is still stopped and its output returned when
        // the wait times out.
        EXPECT_TRUE(WaitFor(ended, 30000)) << p.Output();
        Stop(p);
        return p.Output();
    }
};

TEST_F(SignedUpdateFixture, OnlyATrustedSignatureOfTheAnnouncedVersionInstallsAModule) {
    // Installs version 1 of the test module; every refused case below must leave exactly that in
    // place.
    InstallTestModule();
    const std::string v2 = ZipBytes({{"ACTION.DLL", ReadFile(ZK40_TESTMODULE_V2_PATH)}});
    const std::string v1 = ZipBytes({{"ACTION.DLL", ReadFile(ZK40_TESTMODULE_PATH)}});
    std::string flipped = v2;
    // Toggles the lowest bit of the middle byte while the signature stays the one for the intact
    // v2, so only the content check can fail.
    flipped[flipped.size() / 2] ^= 0x01;
    // The catalogue announces AVAILVER 2 and is itself signed as version 1.
    publisher.ServeSigned(server, "/cfg",
                          "VENDORID: ZKTEST\nMODULEID: TESTMOD\nAVAILVER: 2\nURL: " +
                              Url("/testmod.zkz") + "\nACTIONID: TESTACT\nDESC: Test\n",
                          1);
    const std::string sigPath = TestSigner::SignaturePath("/testmod.zkz");
    struct Case {
        const char* what;
        std::string body, signature;
        std::string says;
    } cases[] = {
        {"a flipped byte", flipped, publisher.SignatureText(v2, 2),
         "does not match its content (the file was altered or damaged)"},
        {"a signature by an untrusted key", v2, stranger.SignatureText(v2, 2),
         "signed by key " + stranger.pub.id + ", which is not a trusted key"},
        {"an older version served again", v1, publisher.SignatureText(v1, 1),
         "signed as version 1, older than the module version the catalogue announces, 2"},
        {"no signature", v2, "", "its signature " + Url(sigPath) + " could not be fetched"},
    };
    // Only the first run points LocalUpdate at /cfg; later runs reuse the stored setting and the
    // catalogue already taken.
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.Serve("/testmod.zkz", c.body);
        if (c.signature.empty())
            server.ServeStatus(sigPath, 404, "Not Found");
        else
            server.Serve(sigPath, c.signature);
        const std::string refused = "SysUpd:  " + Url("/testmod.zkz") + " refused: ";
        // Ending on either refusal or loading keeps a wrongly accepted file from costing the full
        // timeout.
        std::string out = Run(first, {refused, "SysUpd:  Action Loaded."});
        first = false;
        // The reason after "refused: " starts with "it", or with "its" when the signature is
        // missing ("its signature ... could not be fetched").
        EXPECT_NE(out.find(refused + "it" + (c.signature.empty() ? "s" : "")), std::string::npos)
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("SysUpd:  Action Loaded."), std::string::npos) << out;
        // After each refusal the registered version is still 1 and ZKA00001.dll is byte for byte
        // the v1 module.
        EXPECT_EQ(TRegKey(actions, "ZKTEST\\TESTMOD").GetDword("VERSION"), 1u);
        EXPECT_EQ(ReadFile(paths.actionsDir + "ZKA00001.dll"), ReadFile(ZK40_TESTMODULE_PATH));
    }
    // A correctly signed v2 at version 2 must be taken; " refused: " among the endings stops the
    // wait early if it is not.
    publisher.ServeSigned(server, "/testmod.zkz", v2, 2);
    std::string out = Run(false, {"SysUpd:  Action Loaded.", " refused: "});
    EXPECT_NE(out.find("SysUpd:  Action Loaded."), std::string::npos) << out;
    EXPECT_EQ(TRegKey(actions, "ZKTEST\\TESTMOD").GetDword("VERSION"), 2u);
}

TEST_F(SignedUpdateFixture, AConfigurationIsTakenOnlySignedAndNeverOlderThanTheLastOne) {
    const std::string sigPath = TestSigner::SignaturePath("/cfg");
    auto config = [](const std::string& vendorName) {
        return "VENDORID: ZKCFG\nVENDOR: " + vendorName + "\n";
    };
    const std::string current = config("current"), old = config("old");
    std::string flipped = current;
    // The byte three from the end is the "n" of "current"; XOR 0x20 turns it into "curreNt", which
    // no longer matches the signature made over "current".
    flipped[flipped.size() - 3] ^= 0x20;
    struct Case {
        const char* what;
        std::string body, signature;
        std::string says;
        std::string vendorAfter;
    } cases[] = {
        {"no signature", current, "", "its signature " + Url(sigPath) + " could not be fetched",
         ""},
        {"a flipped byte", flipped, publisher.SignatureText(current, 5), "does not match", ""},
        {"a signature by an untrusted key", current, stranger.SignatureText(current, 5),
         "which is not a trusted key", ""},
        {"the current one", current, publisher.SignatureText(current, 5), "", "current"},
        {"an older one served again", old, publisher.SignatureText(old, 4),
         "signed as version 4, older than the configuration already taken, version 5", "current"},
        {"the current one again", current, publisher.SignatureText(current, 5), "", "current"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.Serve("/cfg", c.body);
        if (c.signature.empty())
            server.ServeStatus(sigPath, 404, "Not Found");
        else
            server.Serve(sigPath, c.signature);
        // Each run sets LocalUpdate again and waits for either the completed or the aborted
        // update.
        std::string out = Run(true, {"SysUpd:  Completed.", "SysUpd:  Aborted."});
        if (c.says.empty()) {
            EXPECT_NE(out.find("SysUpd:  Completed."), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("SysUpd:  " + Url("/cfg") + " refused: "), std::string::npos) << out;
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
            EXPECT_NE(out.find("SysUpd:  Aborted."), std::string::npos) << out;
        }
        // VENDOR stays empty until a configuration is taken, then keeps "current" through the
        // refused older one.
        EXPECT_EQ(TRegKey(actions, "ZKCFG").GetString("VENDOR"), c.vendorAfter);
    }
    // ConfigVersion records the version of the configuration last taken, 5, and the refused
    // version 4 did not lower it.
    EXPECT_EQ(app->base.GetDword("ConfigVersion"), 5u);
}

TEST_F(SignedUpdateFixture, KeysTheAdministratorAddsOrRemovesDecideFromTheNextUpdateOn) {
    const std::string pubFile = dir / "stranger.pub", secFile = dir / "stranger.key";
    WriteFile(pubFile, FormatPublicKey(stranger.pub));
    WriteFile(secFile, FormatSecretKey(stranger.sec));
    std::string out;
    // ASSERT, because the list and update checks below mean nothing if the key was not added.
    ASSERT_EQ(Zk40({"trust", "add", pubFile}, &out), 0) << out;
    EXPECT_NE(out.find("Key " + stranger.pub.id + " (stranger) is trusted"), std::string::npos)
        << out;
    ASSERT_EQ(Zk40({"trust", "list"}, &out), 0) << out;
    EXPECT_NE(out.find(stranger.pub.id + "  stranger"), std::string::npos) << out;
    // The list shows keys with their names, including the publisher trusted in SetUp.
    EXPECT_NE(out.find(publisher.pub.id + "  test publisher"), std::string::npos) << out;

    const std::string cfg = "VENDORID: ZKCFG\nVENDOR: by the stranger\n";
    server.Serve("/cfg", cfg);
    // Signed by the stranger as version 1; the update is taken only because the key was just
    // added.
    server.Serve(TestSigner::SignaturePath("/cfg"), stranger.SignatureText(cfg, 1));
    out = Run(true, {"SysUpd:  Completed.", "SysUpd:  Aborted."});
    EXPECT_NE(out.find("SysUpd:  Completed."), std::string::npos) << out;
    EXPECT_EQ(TRegKey(actions, "ZKCFG").GetString("VENDOR"), "by the stranger");

    ASSERT_EQ(Zk40({"trust", "remove", stranger.pub.id}, &out), 0) << out;
    ASSERT_EQ(Zk40({"trust", "list"}, &out), 0) << out;
    EXPECT_EQ(out.find(stranger.pub.id), std::string::npos) << out;
    const std::string next = "VENDORID: ZKCFG\nVENDOR: after removal\n";
    server.Serve("/cfg", next);
    // Version 2 is newer than the configuration taken, so this refusal can only come from the
    // removed key.
    server.Serve(TestSigner::SignaturePath("/cfg"), stranger.SignatureText(next, 2));
    out = Run(true, {"SysUpd:  Completed.", "SysUpd:  Aborted."});
    EXPECT_NE(out.find("which is not a trusted key"), std::string::npos) << out;
    EXPECT_EQ(TRegKey(actions, "ZKCFG").GetString("VENDOR"), "by the stranger");

    // Errors in an otherwise well-formed command exit with 1, while an unknown subcommand exits
    // with 2 and prints the usage text.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{"trust", "add", secFile}, 1, "not a public key file"},
        {{"trust", "add", dir / "missing.pub"}, 1, "cannot read"},
        {{"trust", "remove", stranger.pub.id}, 1, "no added key has the id"},
        {{"trust", "forget", "x"}, 2, "trust takes: list | add KEYFILE | remove ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_EQ(Zk40(c.args, &out), c.exit) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
