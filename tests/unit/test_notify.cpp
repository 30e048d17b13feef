// The notification queue against real servers on 127.0.0.1 (aiosmtpd for
// mail, Python's HTTP server for webhooks) and a real store file; the
// queue's clock is the test's, so retries need no waiting.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>

#include "NotifyServers.h"
#include "TestEnv.h"
#include "jobs/ScheduleInput.h"
#include "notify/MailTarget.h"
#include "notify/NotifyQueue.h"
#include "notify/WebhookTarget.h"
#include "store/RunHistory.h"
#include "store/Store.h"

using namespace zk40;
using namespace zk40test;

namespace {

// Counts occurrences of what in text, resuming each search one character after the last hit, so
// overlapping matches count too: "aaa" holds "aa" twice. The mail test relies on it only for
// single characters and CRLF pairs, where overlap cannot occur.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each row gives the job's notify mask, whether this run failed and whether the one before it
// failed, and the single event expected (0 for none). A failure is reported whatever came before.
// A recovery needs a success right after a failure. When both success and recovery are asked for,
// recovery wins if the previous run failed.
TEST(NotifyEvent, FinalResultAndPreviousOneDecideTheEvent) {
    struct Case {
        uint32_t when;
        bool failed, previousFailed;
        uint32_t event;
    } cases[] = {
        {kNotifyFailure, true, false, kNotifyFailure},
        {kNotifyFailure, true, true, kNotifyFailure},
        {kNotifyFailure, false, true, 0},
        {kNotifyRecovery, false, true, kNotifyRecovery},
        {kNotifyRecovery, false, false, 0},
        {kNotifyRecovery, true, true, 0},
        {kNotifySuccess, false, false, kNotifySuccess},
        {kNotifySuccess | kNotifyRecovery, false, true, kNotifyRecovery},
        {kNotifySuccess | kNotifyRecovery, false, false, kNotifySuccess},
        {kNotifySuccess, true, false, 0},
        {0, true, false, 0},
    };
    // The streamed fields name the failing row, since the table has no row labels.
    for (const Case& c : cases)
        EXPECT_EQ(NotifyEventFor(c.when, c.failed, c.previousFailed), c.event)
            << c.when << " " << c.failed << " " << c.previousFailed;
}

// Every row starts from the same JobNotify and applies exactly one option. A taken option must
// leave the other three fields as they were. For a refused option only the reason's text is
// checked, not the struct afterwards.
TEST(NotifyOptions, TypedOptionsChangeOnlyWhatTheyName) {
    JobNotify start;
    start.When = kNotifyFailure;
    start.MailTo = "a@example.org";
    start.Webhook = "https://h.example.org/x";
    struct Case {
        std::map<std::string, std::string> options;
        std::string error;  // part of the refusal, "" when taken
        // Aggregate order is When, MailTo, Webhook, then the desktop flag. So {0, start.MailTo,
        // start.Webhook, 0} means messages turned off with both targets kept.
        JobNotify after;
    } cases[] = {
        {{{"notify", "recovery,success"}},
         "",
         {kNotifySuccess | kNotifyRecovery, start.MailTo, start.Webhook, 0}},
        {{{"notify", "never"}}, "", {0, start.MailTo, start.Webhook, 0}},
        {{{"mail-to", "default"}}, "", {kNotifyFailure, "", start.Webhook, 0}},
        {{{"webhook", ""}}, "", {kNotifyFailure, start.MailTo, "", 0}},
        {{{"desktop", "off"}},
         "",
         {kNotifyFailure, start.MailTo, start.Webhook, kNotifyDesktopOff}},
        {{{"notify", "sometimes"}}, "--notify takes", start},
        {{{"mail-to", "nobody"}}, "--mail-to:", start},
        {{{"webhook", "ftp://x"}}, "--webhook:", start},
        {{{"desktop", "maybe"}}, "--desktop takes", start},
    };
    for (const Case& c : cases) {
        ScheduleInput in;
        in.options = c.options;
        JobNotify n = start;
        const std::string why = ApplyNotifyInput(in, n);
        // Each case carries exactly one option, so its first entry identifies the row in a failure
        // report.
        SCOPED_TRACE(c.options.begin()->first + "=" + c.options.begin()->second);
        if (c.error.empty()) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(n, c.after);
        } else {
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
        }
    }
}

// A filled message with awkward content: quotes in the job name, a tab and a control byte in the
// output lines, and two held-back earlier messages. The end is five seconds after the start.
Notification Sample() {
    Notification n;
    n.JobId = 7;
    n.JobName = "night \"backup\"";
    n.RunId = 42;
    n.Event = kNotifyFailure;
    n.Start = ToStoreTime(2026, 12, 10, 4, 18, 20);
    n.End = n.Start + 5;
    n.Result = 1;
    n.Status = "Failed at action 1: Failed: exit code 3";
    n.ExitCode = 3;
    n.LastLines = {"tar: cannot open\tfile", "\x01 odd"};
    n.Suppressed = 2;
    return n;
}

TEST(NotifyMessage, JsonCarriesEveryFieldEscaped) {
    const std::string j = Sample().Json();
    // The job name's quotes must come out backslash-escaped inside the JSON string.
    EXPECT_NE(j.find("\"job\":\"night \\\"backup\\\"\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"run\":42"), std::string::npos) << j;
    EXPECT_NE(j.find("\"event\":\"failure\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"result\":\"failure\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"exit_code\":3"), std::string::npos) << j;
    EXPECT_NE(j.find("\"suppressed\":2"), std::string::npos) << j;
    EXPECT_NE(j.find("\"last_lines\":[\"tar: cannot open\\tfile\",\"\\u0001 odd\"]"),
              std::string::npos)
        << j;
    // ISO 8601 with the offset: 2026-12-10T04:18:20+HH:MM.
    const size_t at = j.find("\"start\":\"2026-12-10T04:18:20");
    ASSERT_NE(at, std::string::npos) << j;
    // The key and its opening quote take 9 characters and the timestamp to the second takes 19. So
    // at + 28 is the first character of the zone offset, six characters long as sign, hours,
    // colon, minutes.
    const std::string zone = j.substr(at + 28, 6);
    EXPECT_TRUE((zone[0] == '+' || zone[0] == '-') && zone[3] == ':') << zone;
    // A default-built Notification must write run, start and exit_code as JSON null rather than as
    // zeros.
    Notification none;
    none.JobName = "x";
    const std::string k = none.Json();
    EXPECT_NE(k.find("\"run\":null"), std::string::npos) << k;
    EXPECT_NE(k.find("\"start\":null"), std::string::npos) << k;
    EXPECT_NE(k.find("\"exit_code\":null"), std::string::npos) << k;
}

TEST(NotifyMessage, SubjectAndBodySayWhatHappened) {
    Notification n = Sample();
    EXPECT_EQ(n.Subject(), "night \"backup\" failed");
    // The body shows the start in local time with a space instead of a T. It states the exit code,
    // says how many messages were held back (Suppressed) and quotes the last output lines.
    const std::string body = n.Body();
    EXPECT_NE(body.find("2026-12-10 04:18:20"), std::string::npos) << body;
    EXPECT_NE(body.find("Exit code: 3"), std::string::npos) << body;
    EXPECT_NE(body.find("2 earlier messages"), std::string::npos) << body;
    EXPECT_NE(body.find("tar: cannot open"), std::string::npos) << body;
    n.Event = kNotifyRecovery;
    EXPECT_EQ(n.Subject(), "night \"backup\" recovered");
}

TEST(NotifyMail, LineBreaksInSubjectOrAddressesAreRefused) {
    Notification n = Sample();
    std::string why;
    // Two comma-separated recipients are accepted in one string; on failure why holds the reason.
    const std::string ok = ComposeMail(n, "from@example.org", "a@example.org, b@example.org", &why);
    ASSERT_FALSE(ok.empty()) << why;
    // The leading CRLF shows that Subject is not the first header and that the previous header
    // ended properly.
    EXPECT_NE(ok.find("\r\nSubject: night \"backup\" failed\r\n"), std::string::npos);
    // Every line ends in CRLF, the body's too.
    EXPECT_EQ(Count(ok, "\n"), Count(ok, "\r\n"));

    // A job name with CRLF would otherwise end the Subject header and start a Bcc header of its
    // own. ComposeMail must return nothing and name the line break.
    n.JobName = "x\r\nBcc: victim@example.org";
    EXPECT_EQ(ComposeMail(n, "from@example.org", "a@example.org", &why), "");
    EXPECT_NE(why.find("line break"), std::string::npos) << why;
    n = Sample();
    // The recipient list and the sender are checked the same way, and a bare LF is refused just as
    // CRLF is.
    EXPECT_EQ(ComposeMail(n, "from@example.org", "a@example.org\nBcc: v@example.org", &why), "");
    EXPECT_EQ(ComposeMail(n, "f@example.org\r\nX: y", "a@example.org", &why), "");

    // A non-ASCII subject must be sent as a MIME encoded word in UTF-8 with base64, not as raw
    // bytes.
    n.JobName = "Sauvegarde été";
    const std::string encoded = ComposeMail(n, "f@example.org", "a@example.org", &why);
    EXPECT_NE(encoded.find("Subject: =?UTF-8?B?"), std::string::npos) << encoded;
}

TEST(NotifyWebhook, SignatureIsHmacSha256OfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(WebhookSignature("what do ya want for nothing?", "Jefe"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A queue on a real store with the servers as targets, and a clock the
// test moves.
struct NotifyQueueTest : ::testing::Test {
    // Members are initialised in declaration order, so dir exists before the store file and the
    // spool are made inside it.
    TempDir dir;
    std::unique_ptr<TStore> store = TStore::Open(dir / "store.db");
    // The servers verify webhook signatures with their own secret; SetUp gives targets the same
    // one, and one test changes it on purpose.
    NotifyServers servers{dir / "spool", "s3cret"};
    // Seconds on the queue's clock, moved only by the test. It is atomic because the worker
    // started by Start() reads it through the clock lambda on another thread.
    std::atomic<int64_t> now{1'800'000'000};
    NotifyTargets targets;
    std::vector<std::string> statuses;
    // Start time of the next recorded run; Run adds 60 after each run so the history stays in
    // order.
    StoreTime clock = ToStoreTime(2026, 12, 10, 3, 0, 0);

    void SetUp() override {
        // A proxy from the developer's environment must not intercept loopback.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        // Every test below uses the store, so stop here if it could not be opened.
        ASSERT_TRUE(store);
        targets.SmtpHost = "127.0.0.1";
        targets.SmtpPort = static_cast<uint32_t>(servers.SmtpPort());
        targets.SmtpSecurity = kSmtpPlain;
        targets.MailFrom = "zarkell@example.org";
        targets.MailTo = "ops@example.org";
        targets.Webhook = servers.WebhookUrl();
        targets.WebhookSecret = "s3cret";
    }

    std::unique_ptr<TNotifyQueue> MakeQueue() {
        // The lambda returns a copy of targets on each call. A change to targets after the queue
        // is made therefore applies from the next try on, which is how the retry tests fix a wrong
        // password or secret.
        NotifySettingsFn settings = [this] { return targets; };
        auto q =
            std::make_unique<TNotifyQueue>(store.get(), settings, [this] { return now.load(); });
        // The queue holds a raw pointer to the store, so it must be destroyed before the store is
        // reset, as the restart test does.
        q->AddTarget(MakeMailTarget(settings));
        q->AddTarget(MakeWebhookTarget(settings));
        q->SetStatus([this](const std::string& s) { statuses.push_back(s); });
        return q;
    }

    // A run of job 1 as the history records it, and its end handed over.
    int64_t Run(TNotifyQueue& q, bool failed, uint32_t when = kNotifyFailure | kNotifyRecovery) {
        // The run goes into the history before the queue hears of it. The queue takes the run id
        // for the message from there and finds the previous result there after a restart.
        RunRecord r;
        r.JobId = 1;
        r.JobName = "backup";
        r.Start = clock;
        r.End = clock + 3;
        r.Result = failed ? 1 : 0;
        r.Status = failed ? "Failed at action 1 (tar): Failed: exit code 2" : "Completed";
        ActionRunRecord a;
        a.Name = "tar";
        a.Result = r.Result;
        a.Status = failed ? "Failed: exit code 2" : "Completed: exit code 0";
        a.Output = {"line one", "line two"};
        r.Actions.push_back(a);
        EXPECT_TRUE(TRunHistory::Open(*store)->Add(r, 50));
        RunEnd e;
        e.JobId = 1;
        e.JobName = "backup";
        e.Start = r.Start;
        e.End = r.End;
        e.Failed = failed;
        e.Notify.When = when;
        // The test then drives delivery itself with RunOnce, since no worker is started here. The
        // clock is advanced only after both steps.
        q.RunEnded(e);
        q.RunOnce();
        clock += 60;
        return r.Id;
    }
};

TEST_F(NotifyQueueTest, FailureGoesByMailAndSignedWebhookOnceEach) {
    ASSERT_TRUE(servers.Start());
    auto q = MakeQueue();
    const int64_t runId = Run(*q, true);
    EXPECT_TRUE(q->Pending().empty());
    // One delivery per target, mail and webhook, both done on the first try.
    EXPECT_EQ(q->Delivered(), 2u);
    const auto mails = servers.Mails();
    ASSERT_EQ(mails.size(), 1u);
    // The envelope recipient comes from targets.MailTo, because Run leaves no mail address on the
    // job.
    EXPECT_NE(mails[0].find("X-Envelope-To: ops@example.org"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Subject: backup failed"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Exit code: 2"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("line two"), std::string::npos) << mails[0];
    // The server checked the signature against its own secret.
    const auto hooks = servers.Hooks();
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_TRUE(servers.Rejected().empty());
    // The run id in the payload must be the history's id for this run, which RunEnd does not
    // carry.
    EXPECT_NE(hooks[0].find("\"run\":" + std::to_string(runId)), std::string::npos) << hooks[0];
    EXPECT_NE(hooks[0].find("\"event\":\"failure\""), std::string::npos) << hooks[0];
    EXPECT_NE(servers.HookHeaders()[0].find("X-Zk40-Event: failure"), std::string::npos);
}

TEST_F(NotifyQueueTest, MailGoesOnlyWithTheRightLogin) {
    // The login is set before Start so the server requires it from the first connection.
    servers.RequireLogin("bob:s3cr3t");
    ASSERT_TRUE(servers.Start());
    targets.Webhook.clear();
    // Rate limit off, so only the login decides whether the mail goes.
    targets.RateMinutes = 0;
    targets.SmtpUser = "bob";
    targets.SmtpPassword = "wrong";
    auto q = MakeQueue();
    Run(*q, true);
    ASSERT_EQ(q->Pending().size(), 1u);
    EXPECT_NE(q->Pending()[0].LastError.find("did not take it"), std::string::npos)
        << q->Pending()[0].LastError;
    EXPECT_TRUE(servers.Mails().empty());
    targets.SmtpPassword = "s3cr3t";
    // RetryDelay(1) is the wait after the first failed try; the retry reads the corrected password
    // through the settings lambda.
    now += TNotifyQueue::RetryDelay(1);
    q->RunOnce();
    EXPECT_TRUE(q->Pending().empty());
    EXPECT_EQ(servers.Mails().size(), 1u);
}

TEST_F(NotifyQueueTest, EncryptionAskedForIsNeverDroppedForAPlainServer) {
    ASSERT_TRUE(servers.Start());
    targets.Webhook.clear();
    // With no rate limit the second run is not held back, so both mails are tried.
    targets.RateMinutes = 0;
    auto q = MakeQueue();
    for (uint32_t security : {kSmtpStartTls, kSmtpTls}) {
        targets.SmtpSecurity = security;
        Run(*q, true);
    }
    // The test server offers no TLS: both wait, nothing went in the clear.
    EXPECT_EQ(q->Pending().size(), 2u);
    EXPECT_TRUE(servers.Mails().empty());
}

TEST_F(NotifyQueueTest, WrongSecretIsRejectedByTheServerAndKeptForAnotherTry) {
    ASSERT_TRUE(servers.Start());
    // With no mail recipient only the webhook is tried, so the one pending entry is the webhook's.
    targets.MailTo.clear();
    targets.WebhookSecret = "not the server's";
    auto q = MakeQueue();
    Run(*q, true);
    EXPECT_TRUE(servers.Hooks().empty());
    EXPECT_EQ(servers.Rejected().size(), 1u);
    ASSERT_EQ(q->Pending().size(), 1u);
    // The server's refusal of the signature must surface as its 401 status in the kept error.
    EXPECT_NE(q->Pending()[0].LastError.find("401"), std::string::npos)
        << q->Pending()[0].LastError;
    // Set right, the next try goes through.
    targets.WebhookSecret = "s3cret";
    now += TNotifyQueue::RetryDelay(1);
    q->RunOnce();
    EXPECT_EQ(servers.Hooks().size(), 1u);
    EXPECT_TRUE(q->Pending().empty());
}

TEST_F(NotifyQueueTest, RecoveryIsToldOnceAfterAFailure) {
    ASSERT_TRUE(servers.Start());
    // The five runs share one instant on the queue's clock, so the rate limit must be off for all
    // of them to send.
    targets.RateMinutes = 0;
    auto q = MakeQueue();
    Run(*q, true);
    Run(*q, false);
    Run(*q, false);  // a success after a success: not asked for
    Run(*q, true);
    Run(*q, false);
    const auto hooks = servers.Hooks();
    // Five runs give four events: the success after a success sends nothing, since only failure
    // and recovery are asked for.
    ASSERT_EQ(hooks.size(), 4u);
    const char* expected[] = {"failure", "recovery", "failure", "recovery"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(hooks[i].find(std::string("\"event\":\"") + expected[i] + "\""),
                  std::string::npos)
            << i << ": " << hooks[i];
}

TEST_F(NotifyQueueTest, FirstMessageOfAJobFindsThePreviousFailureInTheHistory) {
    ASSERT_TRUE(servers.Start());
    targets.RateMinutes = 0;
    // A failure recorded before the job asked for messages.
    auto q = MakeQueue();
    // A mask of 0 records the failure in the history but sends nothing, which the single hook
    // counted below confirms.
    Run(*q, true, 0);
    q.reset();
    // The new queue has seen no run of job 1, so the previous failure can only come from the
    // history.
    q = MakeQueue();
    Run(*q, false);
    ASSERT_EQ(servers.Hooks().size(), 1u);
    EXPECT_NE(servers.Hooks()[0].find("\"event\":\"recovery\""), std::string::npos);
}

TEST_F(NotifyQueueTest, ServerDownThenUpLosesNothing) {
    targets.RateMinutes = 0;
    auto q = MakeQueue();
    // No server is started yet, so every send fails: two runs times two targets.
    Run(*q, true);
    Run(*q, true);
    // Nobody listens: four deliveries wait, each tried once.
    auto pending = q->Pending();
    ASSERT_EQ(pending.size(), 4u);
    for (const auto& d : pending) {
        EXPECT_EQ(d.Tries, 1u);
        EXPECT_FALSE(d.LastError.empty());
    }
    // A failed send is also reported through the status callback.
    EXPECT_FALSE(statuses.empty());
    // Not before their time.
    ASSERT_TRUE(servers.Start());
    // Servers are up, but the clock has not moved past the retry time, so nothing is sent yet.
    q->RunOnce();
    EXPECT_EQ(q->Pending().size(), 4u);
    now += TNotifyQueue::RetryDelay(1);
    q->RunOnce();
    EXPECT_TRUE(q->Pending().empty());
    EXPECT_EQ(servers.Mails().size(), 2u);
    EXPECT_EQ(servers.Hooks().size(), 2u);
}

TEST_F(NotifyQueueTest, QueuedMessagesSurviveARestartAndGoAtOnce) {
    auto q = MakeQueue();
    Run(*q, true);
    ASSERT_EQ(q->Pending().size(), 2u);
    // The queue goes before the store it points into, then the same file is reopened.
    q.reset();
    store.reset();
    store = TStore::Open(dir / "store.db");
    ASSERT_TRUE(servers.Start());
    q = MakeQueue();
    // Not waiting out the delay: a start tries again at once.
    q->RunOnce();
    EXPECT_TRUE(q->Pending().empty());
    EXPECT_EQ(servers.Mails().size(), 1u);
    EXPECT_EQ(servers.Hooks().size(), 1u);
}

TEST_F(NotifyQueueTest, RateLimitHoldsBackAndCountsInTheNextMessage) {
    ASSERT_TRUE(servers.Start());
    // The ten-minute window is counted on the queue's clock. The runs at +60 and +120 seconds fall
    // inside it and are only counted. The run at +720 seconds is past 600 and goes, carrying
    // suppressed 2.
    targets.RateMinutes = 10;
    targets.MailTo.clear();
    auto q = MakeQueue();
    Run(*q, true);
    now += 60;
    Run(*q, true);
    now += 60;
    Run(*q, true);
    EXPECT_EQ(servers.Hooks().size(), 1u);
    now += 10 * 60;
    Run(*q, true);
    const auto hooks = servers.Hooks();
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_NE(hooks[0].find("\"suppressed\":0"), std::string::npos) << hooks[0];
    EXPECT_NE(hooks[1].find("\"suppressed\":2"), std::string::npos) << hooks[1];
}

TEST_F(NotifyQueueTest, GivingUpIsNotedOnTheRunsRecord) {
    ASSERT_TRUE(servers.Start());
    targets.MailTo.clear();
    // This path makes the server fail the request, and the kept error shows HTTP 500.
    targets.Webhook = servers.WebhookUrl("/fail");
    auto q = MakeQueue();
    const int64_t runId = Run(*q, true);
    // Each pass waits out the delay for the current try count and tries again, until kMaxTries is
    // reached or the delivery has been dropped.
    for (uint32_t tries = 1; tries < TNotifyQueue::kMaxTries && !q->Pending().empty(); ++tries) {
        EXPECT_EQ(q->Pending()[0].Tries, tries);
        now += TNotifyQueue::RetryDelay(tries);
        q->RunOnce();
    }
    EXPECT_TRUE(q->Pending().empty());
    EXPECT_EQ(q->GivenUp(), 1u);
    // Giving up leaves a note on the run's own history record, naming the last error.
    const auto notes = RunNotes(*store, runId);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("HTTP 500"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("gave up"), std::string::npos) << notes[0];
    // Nothing of it is left to try after a restart.
    q.reset();
    q = MakeQueue();
    // A fresh queue finds nothing of it in the store, so a given-up delivery is removed, not just
    // marked.
    q->RunOnce();
    EXPECT_TRUE(q->Pending().empty());
}

TEST_F(NotifyQueueTest, ADayWithoutSuccessIsGivenUpToo) {
    targets.MailTo.clear();
    auto q = MakeQueue();
    Run(*q, true);
    // No server runs, so the first try fails. Once kGiveUpAfterS has passed, the next RunOnce
    // gives up even though far fewer than kMaxTries tries were made.
    now += TNotifyQueue::kGiveUpAfterS;
    q->RunOnce();
    EXPECT_TRUE(q->Pending().empty());
    EXPECT_EQ(q->GivenUp(), 1u);
}

TEST_F(NotifyQueueTest, SendmailGetsTheMessageOnItsInput) {
    targets.SmtpHost.clear();
    targets.UseSendmail = true;
    targets.RateMinutes = 0;
    targets.Webhook.clear();
    const std::string fake = dir / "sendmail";
    // The fake exits 64 unless called with exactly -t -oi, and otherwise writes its input next to
    // itself as sendmail.out.
    WriteFile(fake, "#!/bin/sh\n[ \"$1 $2\" = \"-t -oi\" ] || exit 64\ncat > \"$0.out\"\n");
    // The script must be executable for the mail target to run it.
    chmod(fake.c_str(), 0700);
    NotifySettingsFn settings = [this] { return targets; };
    TNotifyQueue q(store.get(), settings, [this] { return now.load(); });
    // Only the mail target is added, with the fake's path as the sendmail program.
    q.AddTarget(MakeMailTarget(settings, fake));
    Run(q, true);
    EXPECT_EQ(q.Delivered(), 1u);
    const std::string out = ReadFile(fake + ".out");
    EXPECT_NE(out.find("To: ops@example.org\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: backup failed\r\n"), std::string::npos) << out;

    // One that refuses it: the reason is kept for the next try.
    WriteFile(fake, "#!/bin/sh\ncat >/dev/null\nexit 75\n");
    Run(q, true);
    ASSERT_EQ(q.Pending().size(), 1u);
    EXPECT_NE(q.Pending()[0].LastError.find("exit status 75"), std::string::npos)
        << q.Pending()[0].LastError;
}

TEST_F(NotifyQueueTest, WorkerSendsWithoutBeingDriven) {
    ASSERT_TRUE(servers.Start());
    targets.MailTo.clear();
    auto q = MakeQueue();
    // The worker runs on its own thread and reads the clock lambda, hence the atomic clock.
    q->Start();
    RunEnd e;
    e.JobId = 9;
    e.JobName = "w";
    e.Failed = true;
    e.Notify.When = kNotifyFailure;
    // No RunOnce follows: only the worker can send this.
    q->RunEnded(e);
    EXPECT_TRUE(WaitFor([&] { return servers.Hooks().size() == 1; }, 30000));
    // The worker is stopped before the queue and the fixture it reads are destroyed.
    q->Stop();
}

TEST_F(NotifyQueueTest, AStoreThatCannotBeWrittenStillLetsTheMessageGo) {
    ASSERT_TRUE(servers.Start());
    targets.MailTo.clear();
    auto q = MakeQueue();
    // Tables are created on this first pass. After the page limit below, creating them would fail
    // too and the test would not reach the delivery.
    q->RunOnce();  // the tables are made while the store can be written
    // From here on the database file may not grow: an insert that needs
    // another page is refused as on a full disk.
    {
        std::lock_guard<std::recursive_mutex> lock(store->Mutex());
        ASSERT_EQ(
            sqlite3_exec(store->Handle(), "PRAGMA max_page_count = 1; ", nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    RunEnd e;
    e.JobId = 5;
    e.JobName = "full";
    // A 256 KiB status cannot fit in the pages already there, so storing this delivery fails.
    e.Status = std::string(256 * 1024, 'x');
    e.Failed = true;
    e.Notify.When = kNotifyFailure;
    q->RunEnded(e);
    q->RunOnce();
    // The message is still sent from memory, and nothing is left pending.
    EXPECT_EQ(servers.Hooks().size(), 1u);
    EXPECT_TRUE(q->Pending().empty());
    bool said = false;
    for (const std::string& s : statuses)
        said |= s.find("could not be kept in the store") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(NotifyQueueTest, StoppingCutsAStalledSendShortAndKeepsTheMessage) {
    // A webhook that answers nothing until the client gives up.
    TestHttpServer stalled;
    // The stalling path holds the request open. Stop must not wait for it.
    stalled.ServeStalling("/slow", "", 100, -1);
    // With mail off, the webhook is the only delivery.
    targets.MailTo.clear();
    targets.Webhook = "http://" + stalled.Address() + "/slow";
    auto q = MakeQueue();
    q->Start();
    RunEnd e;
    e.JobId = 3;
    e.JobName = "slow";
    e.Failed = true;
    e.Notify.When = kNotifyFailure;
    q->RunEnded(e);
    // Stop is called only once the request has reached the server, so the send is truly in
    // progress.
    ASSERT_TRUE(WaitFor([&] { return stalled.RequestCount("/slow") == 1; }, 30000));
    // Returns without waiting out the transfer's time-out, and the cut-short
    // send is not counted as a try.
    q->Stop();
    // Read straight from the store: the delivery survives Stop with no try counted and is not
    // given up.
    const auto kept = StoredDeliveries(*store);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Tries, 0u);
    EXPECT_EQ(q->GivenUp(), 0u);
}

}  // namespace
