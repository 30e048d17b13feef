// zk40-sign as a publisher runs it: a key pair, detached signatures that the
// program's own check accepts, and the mistakes it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Process.h"
#include "TestEnv.h"
#include "modules/ModuleFile.h"
#include "update/Signature.h"

using namespace zk40;
using namespace zk40test;

// Creating a key must leave the secret key readable by its owner only (mode 0600) and write a
// public key whose name is the file's base name. The key's id must be printed in the output.
TEST(SignTool, NewKeySignsFilesThatVerifyAsTheVersionGiven) {
    TempDir dir;
    const std::string name = dir / "publisher";
    std::string out;
    ASSERT_EQ(RunProcess({ZK40_SIGN_BIN, "--new-key", name}, &out), 0) << out;
    struct stat st;
    ASSERT_EQ(stat((name + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    PublicKey pub;
    std::string error;
    ASSERT_TRUE(ParsePublicKey(ReadFile(name + ".pub"), &pub, &error)) << error;
    EXPECT_EQ(pub.name, "publisher");
    EXPECT_NE(out.find(pub.id), std::string::npos) << out;
    // A second key under the same name would lose the first one's secret.
    const std::string secret = ReadFile(name + ".key");
    // The second --new-key exits 1 and leaves the first secret byte for byte as it was.
    EXPECT_EQ(RunProcess({ZK40_SIGN_BIN, "--new-key", name}, &out), 1);
    EXPECT_NE(out.find("already exists"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(name + ".key"), secret);

    // A module file keeps its trailer under the signature.
    const std::string module = dir / "m.so", config = dir / "zk40.cfg";
    WriteFile(module, std::string(5000, 'm'));
    WriteFile(config, "VENDORID: X\n");
    // The module is signed first with no --key and no --version, and that run must succeed.
    ASSERT_EQ(RunProcess({ZK40_SIGN_BIN, module}, &out), 0) << out;
    ASSERT_EQ(RunProcess({ZK40_SIGN_BIN, "--key", name + ".key", "--version", "12", module, config},
                         &out),
              0)
        << out;
    EXPECT_EQ(CheckModuleFile(module), ModuleFileCheck::Passes);
    // Each of the two files gets its own detached .sig beside it, carrying version 12 and
    // verifying against the one public key.
    for (const std::string& f : {module, config}) {
        Signature sig;
        ASSERT_TRUE(ParseSignature(ReadFile(f + ".sig"), &sig, &error)) << error;
        EXPECT_EQ(sig.version, 12u);
        EXPECT_TRUE(VerifyFile(f, sig, {pub}, &error)) << f << ": " << error;
    }
}

TEST(SignTool, RefusesWhatWouldMakeAWeakOrWrongSignature) {
    TempDir dir;
    const std::string name = dir / "k", file = dir / "f";
    WriteFile(file, "data");
    std::string out;
    ASSERT_EQ(RunProcess({ZK40_SIGN_BIN, "--new-key", name}, &out), 0) << out;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--key", name + ".key", file}, "--version N is required"},
        {{"--key", name + ".key", "--version", "-1", file}, "--version takes a number"},
        {{"--key", name + ".pub", "--version", "1", file}, "not a secret key file"},
        {{"--key", name + ".key", "--version", "1", dir / "missing"}, "cannot read"},
        {{"--bogus"}, "unknown option"},
    };
    // Every case must exit 1 and say its message, and none may write a signature.
    for (const Case& c : cases) {
        std::vector<std::string> argv{ZK40_SIGN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        // Making the .pub owner-only each time means the case that passes it as --key is judged on
        // what the file holds, not on who can read it.
        chmod((name + ".pub").c_str(), 0600);
        EXPECT_EQ(RunProcess(argv, &out), 1);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    EXPECT_FALSE(FileExists(file + ".sig"));
    // With the secret key readable by others, a run whose arguments are otherwise right is refused
    // as well.
    chmod((name + ".key").c_str(), 0644);
    EXPECT_EQ(RunProcess({ZK40_SIGN_BIN, "--key", name + ".key", "--version", "1", file}, &out), 1);
    EXPECT_NE(out.find("others can read"), std::string::npos) << out;
    EXPECT_FALSE(FileExists(file + ".sig"));
}
