// Messages about runs from the real program and the real zk40, to real
// SMTP and HTTP servers on 127.0.0.1 (notify_server.py; the HTTP server
// checks each POST's signature itself).
#include <signal.h>
#include <sys/stat.h>

#include "NotifyServers.h"
#include "Zk40Fixture.h"
#include "notify/NotifyQueue.h"

namespace zk40test {
namespace {

struct NotifyE2E : Zk40Fixture {
    NotifyServers servers{dir / "spool", "hook-key"};

    void SetUp() override {
        Zk40Fixture::SetUp();
        // The program and zk40 inherit it: a proxy of the developer's
        // environment must not intercept loopback.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
    }

    // The default targets: mail through the test server and the webhook,
    // signed with the key the server checks.
    void SetTargets(const std::vector<std::string>& more = {}) {
        WriteFile(dir / "secret", "hook-key\n");
        chmod((dir / "secret").c_str(), 0600);
        std::vector<std::string> args{
            "notify",        "set",
            "--smtp",        "127.0.0.1:" + std::to_string(servers.SmtpPort()),
            "--security",    "plain",
            "--from",        "z@example.org",
            "--to",          "ops@example.org",
            "--webhook",     servers.WebhookUrl(),
            "--secret-file", dir / "secret"};
        args.insert(args.end(), more.begin(), more.end());
        std::string out;
        ASSERT_EQ(Zk40(args, &out), 0) << out;
    }
    std::string Event(const std::string& json) {
        const std::string key = "\"event\":\"";
        size_t at = json.find(key);
        return at == std::string::npos
                   ? ""
                   : json.substr(at + key.size(),
                                 json.find('"', at + key.size()) - at - key.size());
    }
};

TEST_F(NotifyE2E, FailureAfterRetriesSendsOneMessageAndTheNextSuccessARecovery) {
    ASSERT_TRUE(servers.Start());
    SetTargets({"--rate", "0"});
    const std::string marker = dir / "fixed";
    std::string out;
    ASSERT_EQ(Zk40({"add", "flaky", "--kind", "manually", "--retry", "2", "--retry-delay", "1",
                    "--notify", "failure,recovery", "--", "/bin/sh", "-c",
                    "test -e '" + marker + "' && echo fine || { echo broken; exit 4; }"},
                   &out),
              0)
        << out;
    ChildProcess p = StartInstance();
    // Three tries, one result.
    EXPECT_EQ(Zk40({"run", "flaky", "--wait"}, &out), 1) << out;
    ASSERT_TRUE(
        WaitFor([&] { return servers.Hooks().size() == 1 && servers.Mails().size() == 1; }, 30000))
        << p.Output();
    WriteFile(marker, "");
    EXPECT_EQ(Zk40({"run", "flaky", "--wait"}, &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return servers.Hooks().size() >= 2; }, 30000)) << p.Output();
    ASSERT_TRUE(WaitFor([&] { return servers.Mails().size() >= 2; }, 30000)) << p.Output();
    // The tries before the last sent nothing: messages go out in order, so
    // anything they had sent would be here before the recovery.
    const auto hooks = servers.Hooks();
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(Event(hooks[0]), "failure") << hooks[0];
    EXPECT_NE(hooks[0].find("\"exit_code\":4"), std::string::npos) << hooks[0];
    EXPECT_NE(hooks[0].find("\"last_lines\":[\"broken\"]"), std::string::npos) << hooks[0];
    EXPECT_EQ(Event(hooks[1]), "recovery") << hooks[1];
    EXPECT_TRUE(servers.Rejected().empty());
    const auto mails = servers.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_NE(mails[0].find("Subject: flaky failed"), std::string::npos) << mails[0];
    EXPECT_NE(mails[1].find("Subject: flaky recovered"), std::string::npos) << mails[1];
    // Three tries of the first run are in the history, and the second run.
    auto h = TRunHistory::Open(app->Store()->Path());
    const uint32_t id = static_cast<uint32_t>(strtoul(KeysNamed("flaky")[0].c_str(), nullptr, 16));
    EXPECT_EQ(h->Runs(id, 10).size(), 4u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

TEST_F(NotifyE2E, AMessageQueuedWhileTheServerIsDownIsSentAfterARestart) {
    // The servers' ports are chosen but nobody listens yet.
    SetTargets({"--rate", "0", "--to", "none"});
    std::string out;
    ASSERT_EQ(
        Zk40({"add", "broken", "--kind", "manually", "--notify", "failure", "--", "/bin/false"},
             &out),
        0)
        << out;
    {
        ChildProcess p = StartInstance();
        EXPECT_EQ(Zk40({"run", "broken", "--wait"}, &out), 1) << out;
        ASSERT_TRUE(WaitFor(
            [&] {
                auto kept = StoredDeliveries(*app->Store());
                return kept.size() == 1 && kept[0].Tries >= 1;
            },
            30000))
            << p.Output();
        EXPECT_NE(p.Output().find("not sent (try 1)"), std::string::npos) << p.Output();
        ASSERT_EQ(Zk40({"notify", "show"}, &out), 0) << out;
        EXPECT_NE(out.find("Waiting:         1 message"), std::string::npos) << out;
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(30000), 0) << p.Output();
    }
    EXPECT_EQ(StoredDeliveries(*app->Store()).size(), 1u);
    ASSERT_TRUE(servers.Start());
    ChildProcess p = StartInstance("System Initialization:  Completed,");
    ASSERT_TRUE(WaitFor([&] { return servers.Hooks().size() == 1; }, 30000)) << p.Output();
    EXPECT_EQ(Event(servers.Hooks()[0]), "failure");
    EXPECT_TRUE(WaitFor([&] { return StoredDeliveries(*app->Store()).empty(); }, 30000));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

TEST_F(NotifyE2E, NotifyTestReportsEachTarget) {
    std::string out;
    // Nothing set yet.
    EXPECT_EQ(Zk40({"notify", "test"}, &out), 1) << out;
    EXPECT_NE(out.find("no target is set"), std::string::npos) << out;
    ASSERT_TRUE(servers.Start());
    SetTargets();
    EXPECT_EQ(Zk40({"notify", "test"}, &out), 0) << out;
    EXPECT_NE(out.find("mail to ops@example.org: delivered"), std::string::npos) << out;
    EXPECT_NE(out.find("webhook to " + servers.WebhookUrl() + ": delivered"), std::string::npos)
        << out;
    EXPECT_EQ(servers.Mails().size(), 1u);
    ASSERT_EQ(servers.Hooks().size(), 1u);
    EXPECT_EQ(Event(servers.Hooks()[0]), "test");
    // A job's own recipients.
    ASSERT_EQ(
        Zk40({"add", "own", "--kind", "manually", "--mail-to", "me@example.org", "--", "/bin/true"},
             &out),
        0)
        << out;
    EXPECT_EQ(Zk40({"notify", "test", "own"}, &out), 0) << out;
    EXPECT_NE(out.find("mail to me@example.org: delivered"), std::string::npos) << out;
    ASSERT_EQ(servers.Mails().size(), 2u);
    EXPECT_NE(servers.Mails()[1].find("Subject: Zarkell'40 test message for own"),
              std::string::npos);
    // A wrong key is refused by the server; mail still goes.
    WriteFile(dir / "wrong", "not-the-key\n");
    ASSERT_EQ(Zk40({"notify", "set", "--secret-file", dir / "wrong"}, &out), 0) << out;
    EXPECT_EQ(Zk40({"notify", "test"}, &out), 1) << out;
    EXPECT_NE(out.find("mail to ops@example.org: delivered"), std::string::npos) << out;
    EXPECT_NE(out.find("FAILED: the webhook answered HTTP 401"), std::string::npos) << out;
    EXPECT_EQ(servers.Rejected().size(), 1u);
    // The servers gone: each failure named.
    servers.Stop();
    EXPECT_EQ(Zk40({"notify", "test"}, &out), 1) << out;
    EXPECT_EQ(Count(out, "FAILED"), 2u) << out;
    // The password is never shown, and the store stays the owner's alone.
    WriteFile(dir / "pw", "hunter2\n");
    chmod((dir / "pw").c_str(), 0600);
    ASSERT_EQ(Zk40({"notify", "set", "--user", "bob", "--password-file", dir / "pw"}, &out), 0)
        << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_NE(out.find("password set"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(stat(paths.storeFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Bad input changes nothing.
    EXPECT_EQ(Zk40({"notify", "set", "--security", "ssl"}, &out), 2) << out;
    EXPECT_EQ(Zk40({"notify", "set", "--to", "not an address"}, &out), 1) << out;
    ASSERT_EQ(Zk40({"notify", "show"}, &out), 0) << out;
    EXPECT_NE(out.find("To:            ops@example.org"), std::string::npos) << out;
}

}  // namespace
}  // namespace zk40test
