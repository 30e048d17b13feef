// The client hands a run to the message queue only at its final result:
// after the last retry, and never for a run the user aborted. The real
// client runs the test module's actions; the messages go to a real HTTP
// server.
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "ClientFixture.h"
#include "NotifyServers.h"
#include "Process.h"
#include "jobs/Notify.h"
#include "store/RunHistory.h"

using namespace zk40;
using namespace zk40test;

namespace {

struct NotifyHookFixture : ClientFixture {
    NotifyServers servers{dir / "spool"};

    void SetUp() override {
        ClientFixture::SetUp();
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        ASSERT_TRUE(servers.Start());
        NotifyTargets t;
        t.Webhook = servers.WebhookUrl();
        t.RateMinutes = 0;
        ASSERT_EQ(SaveNotifyTargets(app->base, t), kRegOk);
        InstallTestModule();
    }
    uint32_t Job(const std::string& name, int mode, uint32_t when, uint32_t retries = 0) {
        const uint32_t id = MakeTestJob(app->jobs, actions, name, {{.mode = mode}});
        TRegKey key = JobKey(id);
        key.SetDword("RetryCount", retries);
        key.SetDword("RetryDelay", 0);
        JobNotify n;
        n.When = when;
        EXPECT_EQ(WriteJobNotify(key, n), kRegOk);
        return id;
    }
    size_t HooksFor(const std::string& name) {
        size_t n = 0;
        for (const std::string& h : servers.Hooks())
            if (h.find("\"job\":\"" + name + "\"") != std::string::npos) ++n;
        return n;
    }
    // Runs the marker job and waits for its message: every message of a
    // run that ended before it has been sent by then, in order.
    void Flush(uint32_t marker, size_t expected) {
        ASSERT_TRUE(client->RunNow(marker).Ok());
        ASSERT_TRUE(TickUntil([&] { return HooksFor("marker") == expected; }));
    }
};

TEST_F(NotifyHookFixture, OnlyTheFinalResultIsToldAndAnAbortNotAtAll) {
    const uint32_t flaky = Job("flaky", 1, kNotifyFailure, 2);
    const uint32_t slow = Job("slow", 2, kNotifyAll);
    const uint32_t marker = Job("marker", 0, kNotifySuccess);
    StartClient();
    ASSERT_TRUE(client->RunNow(flaky).Ok());
    // Three tries, then the one message.
    ASSERT_TRUE(TickUntil([&] { return HooksFor("flaky") == 1; }));
    EXPECT_EQ(TRunHistory::Open(*app->Store())->Runs(flaky, 10).size(), 3u);
    Flush(marker, 1);
    EXPECT_EQ(HooksFor("flaky"), 1u);
    EXPECT_NE(servers.Hooks()[0].find("\"event\":\"failure\""), std::string::npos);

    ASSERT_TRUE(client->RunNow(slow).Ok());
    ASSERT_TRUE(TickUntil([&] { return client->JobRunning(*client->FindJob(slow)); }));
    ASSERT_TRUE(TickUntil([&] { return client->AbortJob(slow); }));
    ASSERT_TRUE(TickUntil([&] { return !client->JobRunning(*client->FindJob(slow)); }));
    Flush(marker, 2);
    EXPECT_EQ(HooksFor("slow"), 0u);
}

}  // namespace
