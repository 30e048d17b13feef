// What each run cost, the per-job limits, following a run's output and the
// journal's records: the real zk40 against the real program, which runs real
// programs through the Run Program module.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Zk40Fixture.h"

namespace zk40test {
namespace {

struct RunCostTest : Zk40Fixture {
    uint32_t IdOf(const std::string& name) {
        return static_cast<uint32_t>(strtoul(KeysNamed(name)[0].c_str(), nullptr, 16));
    }
    RunRecord LastRun(const std::string& name) {
        auto h = TRunHistory::Open(app->Store()->Path());
        std::vector<RunRecord> runs = h ? h->Runs(IdOf(name), 1) : std::vector<RunRecord>{};
        return runs.empty() ? RunRecord{} : runs[0];
    }
    void Add(const std::vector<std::string>& args) {
        std::string out;
        std::vector<std::string> all{"add"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(Zk40(all, &out), 0) << out;
    }
};

// A cost shows in the log, in list --json and in the history itself; a
// program that fails or is killed has its exit code or signal there.
TEST_F(RunCostTest, EachProgramRunsCostIsRecordedAndShown) {
    // 512 MiB touched, so that the peak resident memory is at least that,
    // more than the program that starts it (sanitizers and all) holds.
    Add({"mem", "--kind", "manually", "--", "python3", "-c",
         "b = b'x' * (512 << 20); print(len(b))"});
    Add({"three", "--kind", "manually", "--", "/bin/sh", "-c", "exit 3"});
    // "$$" is one "$" once the date codes are expanded.
    Add({"killed", "--kind", "manually", "--", "/bin/sh", "-c", "kill -9 $$$$"});
    ChildProcess p = StartInstance();
    std::string out;
    ASSERT_EQ(Zk40({"run", "mem", "--wait"}, &out), 0) << out;
    EXPECT_EQ(Zk40({"run", "three", "--wait"}, &out), 1) << out;
    EXPECT_EQ(Zk40({"run", "killed", "--wait"}, &out), 1) << out;

    const RunRecord mem = LastRun("mem");
    ASSERT_EQ(mem.Actions.size(), 1u);
    const RunCost& c = mem.Actions[0].Cost;
    ASSERT_TRUE(c.Known);
    EXPECT_EQ(c.EndKind, RunCost::Exited);
    EXPECT_EQ(c.Code, 0);
    EXPECT_EQ(c.EndLimit, RunCost::NoLimit);
    EXPECT_GE(c.PeakRssKiB, 512u * 1024);
    // Starting python alone takes CPU time.
    EXPECT_GT(c.UserMicros + c.SystemMicros, 0u);
    EXPECT_GT(c.WallMicros, 0u);
    EXPECT_FALSE(mem.RunUid.empty());

    const std::pair<const char*, const char*> ends[] = {
        {"mem", ", exit 0"}, {"three", ", exit 3"}, {"killed", ", signal 9"}};
    for (const auto& [job, end] : ends) {
        SCOPED_TRACE(job);
        const std::string text = DescribeRunCost(LastRun(job).Actions[0].Cost);
        EXPECT_NE(text.find(" s, cpu "), std::string::npos) << text;
        EXPECT_NE(text.find(" s user "), std::string::npos) << text;
        EXPECT_NE(text.find(" s sys, "), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - strlen(end)), end) << text;
        ASSERT_EQ(Zk40({"log", job, "--runs", "1"}, &out), 0) << out;
        // Once, though the action's second status line says the same.
        EXPECT_EQ(Count(out, text), 1u) << out;
        // The window's status line for the action.
        EXPECT_EQ(TRegKey(Job(job), "A00000001", false).GetString("Status2"), text);
        EXPECT_EQ(LastRun(job).Actions[0].Status2, text);
    }

    ASSERT_EQ(Zk40({"list", "--json"}, &out), 0) << out;
    EXPECT_NE(out.find("\"last_run_cost\": [{\"action\": \"Run python3 -c"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"exit_code\": 3, \"signal\": null"), std::string::npos) << out;
    EXPECT_NE(out.find("\"exit_code\": null, \"signal\": 9"), std::string::npos) << out;
    // The shell's own peak is below the program's size, which is never
    // given as the shell's.
    EXPECT_NE(out.find("\"peak_rss_bytes\": null, \"exit_code\": 3"), std::string::npos) << out;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

// The limits are the job's, set and cleared from zk40, and end the run of
// a program that goes beyond them, with a status that names the limit.
TEST_F(RunCostTest, JobLimitsEndProgramsThatGoBeyondThem) {
    std::string out;
    Add({"busy", "--kind", "manually", "--cpu-limit", "1", "--", "/bin/sh", "-c",
         "while :; do :; done"});
    Add({"greedy", "--kind", "manually", "--", "python3", "-c",
         "a = []\nwhile True: a.append(b'x' * (1 << 20))"});
    ASSERT_EQ(Zk40({"edit", "greedy", "--memory-limit", "512"}, &out), 0) << out;
    EXPECT_EQ(Job("busy").GetDword("CpuLimit"), 1u);
    EXPECT_EQ(Job("greedy").GetDword("MemoryLimit"), 512u);
    ASSERT_EQ(Zk40({"show", "greedy"}, &out), 0) << out;
    EXPECT_NE(out.find("Limits:     CPU time none, memory 512 MB"), std::string::npos) << out;

    RunTable(*this, {
                        {{"edit", "busy", "--cpu-limit", "soon"},
                         2,
                         "--cpu-limit: \"soon\" is not a limit",
                         nullptr},
                        {{"edit", "busy", "--memory-limit", "-5"}, 2, "--memory-limit:", nullptr},
                        {{"edit", "busy", "--memory-limit", "2"}, 1, "at least 4 MB", nullptr},
                    });
    EXPECT_EQ(Job("busy").GetDword("MemoryLimit", 77), 77u) << "a refused limit was written";

    ChildProcess p = StartInstance();
    EXPECT_EQ(Zk40({"run", "busy", "--wait"}, &out), 1) << out;
    EXPECT_NE(out.find("Failed: ended by the job's CPU time limit of 1 s"), std::string::npos)
        << out;
    const RunCost cpu = LastRun("busy").Actions[0].Cost;
    EXPECT_EQ(cpu.EndLimit, RunCost::CpuLimit);
    EXPECT_GE(cpu.UserMicros + cpu.SystemMicros, 900000u);

    EXPECT_EQ(Zk40({"run", "greedy", "--wait"}, &out), 1) << out;
    EXPECT_NE(out.find("Failed: ended by the job's memory limit of 512 MB"), std::string::npos)
        << out;
    EXPECT_EQ(LastRun("greedy").Actions[0].Cost.EndLimit, RunCost::MemoryLimit);

    // The limits go with the job into a job file and come back with it.
    const std::string file = dir / "greedy.reg";
    ASSERT_EQ(Zk40({"export", "greedy", file}, &out), 0) << out;
    ASSERT_EQ(Zk40({"delete", "greedy"}, &out), 0) << out;
    ASSERT_EQ(Zk40({"import", file}, &out), 0) << out;
    EXPECT_EQ(Job("greedy").GetDword("MemoryLimit"), 512u);

    // No limit again: the value goes, and the key is as an older version
    // would have written it.
    ASSERT_EQ(Zk40({"edit", "greedy", "--memory-limit", "none"}, &out), 0) << out;
    EXPECT_EQ(Job("greedy").GetDword("MemoryLimit", 77), 77u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

// --follow shows a line while the program that wrote it still runs, and
// ends with the run's result. The program waits for a file the test makes
// only once the first line has reached zk40, so the second cannot have
// been written before.
TEST_F(RunCostTest, FollowShowsLinesAsTheyComeAndEndsWithTheResult) {
    const std::string gate = dir / "gate";
    const std::string script = "echo first line; while [ ! -e '" + gate +
                               "' ]; do sleep 0.05; done; echo second line; exit $1";
    Add({"slow", "--kind", "manually", "--", "/bin/sh", "-c", script, "sh", "4"});
    std::string out;
    ASSERT_EQ(Zk40({"log", "slow", "--follow"}, &out), 1) << out;
    EXPECT_NE(out.find("no run to follow"), std::string::npos) << out;

    ChildProcess p = StartInstance();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        unlink(gate.c_str());
        // Round 0 follows a job that waits for its next run; round 1 one
        // that is already running.
        ChildProcess follow;
        if (round == 0) {
            follow = ChildProcess({ZK40_CLI_BIN, "log", "slow", "--follow"}, dir / "follow0.txt");
            ASSERT_TRUE(WaitFor(
                [&] { return follow.Output().find("waiting") != std::string::npos; }, 60000))
                << follow.Output();
        }
        ASSERT_EQ(Zk40({"run", "slow"}, &out), 0) << out;
        if (round == 1)
            follow = ChildProcess({ZK40_CLI_BIN, "log", "slow", "--follow"}, dir / "follow1.txt");
        ASSERT_TRUE(WaitFor(
            [&] { return follow.Output().find("first line\n") != std::string::npos; }, 60000))
            << follow.Output() << p.Output();
        EXPECT_EQ(follow.Output().find("second line"), std::string::npos) << follow.Output();
        EXPECT_TRUE(follow.Running());
        WriteFile(gate, "");
        EXPECT_EQ(follow.Wait(60000), 1) << follow.Output();
        const std::string text = follow.Output();
        const size_t second = text.find("second line\n");
        const size_t ended = text.find("Run ended: FAILED: Failed at action 1");
        EXPECT_NE(second, std::string::npos) << text;
        EXPECT_NE(ended, std::string::npos) << text;
        EXPECT_LT(second, ended) << text;
        // Round 1 came while the run was on its way or going: the run
        // before it is not shown as if it were this one.
        if (round == 1) {
            EXPECT_EQ(Count(text, "first line\n"), 1u) << text;
        }
        EXPECT_EQ(text.find("went by"), std::string::npos) << text;
        ASSERT_TRUE(WaitFor([&] { return Job("slow").GetDword("State") == 5; }, 30000));
    }
    // A run that succeeds ends the follower with 0.
    Add({"quick", "--kind", "manually", "--", "/bin/sh", "-c", "echo only; sleep 1"});
    ChildProcess follow({ZK40_CLI_BIN, "log", "quick", "--follow"}, dir / "follow2.txt");
    ASSERT_TRUE(
        WaitFor([&] { return follow.Output().find("waiting") != std::string::npos; }, 60000))
        << follow.Output();
    ASSERT_EQ(Zk40({"run", "quick"}, &out), 0) << out;
    EXPECT_EQ(follow.Wait(60000), 0) << follow.Output();
    EXPECT_NE(follow.Output().find("only\nRun ended: ok: Completed"), std::string::npos)
        << follow.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

// The journal's own socket, when no journal runs here: the program's
// records arrive as datagrams of the journal's native protocol, with the
// sender's credentials as the journal gets them, so that records of other
// programs (tests running beside this one) are told apart.
class JournalSocket {
public:
    static constexpr char kDir[] = "/run/systemd/journal";
    static constexpr char kPath[] = "/run/systemd/journal/socket";
    using Record = std::map<std::string, std::string>;

    // False (with why) when a journal runs here or the socket cannot be made.
    bool Open(std::string* why) {
        // The tests that take the journal's place run one at a time, even
        // when ctest runs them side by side.
        lock_ = open("/tmp/zk40-test-journal.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
            *why = std::string("cannot lock the journal tests' lock file: ") + strerror(errno);
            return false;
        }
        struct stat st {};
        if (stat(kPath, &st) == 0) {
            // One a killed test left behind answers nobody: take its place.
            if (!Answers()) {
                unlink(kPath);
            } else {
                *why = "a journal runs here";
                return false;
            }
        }
        madeDir_ = mkdir("/run/systemd", 0755) == 0;
        madeJournal_ = mkdir(kDir, 0755) == 0;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kPath);
        const int on = 1;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            *why = std::string("cannot bind ") + kPath + ": " + strerror(errno);
            return false;
        }
        bound_ = true;
        return true;
    }
    ~JournalSocket() {
        if (fd_ >= 0) close(fd_);
        if (bound_) unlink(kPath);
        if (madeJournal_) rmdir(kDir);
        if (madeDir_) rmdir("/run/systemd");
        if (lock_ >= 0) close(lock_);
    }

    // The records process `pid` sent so far that name a job.
    std::vector<Record> JobRecordsOf(pid_t pid) {
        std::vector<char> buf(1 << 17);
        for (;;) {
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n <= 0) break;
            pid_t from = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    from = cred.pid;
                }
            received_.emplace_back(from, Parse(std::string(buf.data(), static_cast<size_t>(n))));
        }
        std::vector<Record> out;
        for (const auto& [from, r] : received_)
            if (from == pid && r.count("ZK40_JOB")) out.push_back(r);
        return out;
    }

private:
    // "NAME=value\n", or for a value with a line break "NAME\n", its length
    // as 64-bit little-endian, the value, "\n".
    static Record Parse(const std::string& d) {
        Record out;
        size_t at = 0;
        while (at < d.size()) {
            size_t nl = d.find('\n', at);
            if (nl == std::string::npos) break;
            std::string line = d.substr(at, nl - at);
            size_t eq = line.find('=');
            if (eq != std::string::npos) {
                out[line.substr(0, eq)] = line.substr(eq + 1);
                at = nl + 1;
                continue;
            }
            if (nl + 9 > d.size()) break;
            uint64_t len = 0;
            for (int i = 7; i >= 0; --i)
                len = (len << 8) | static_cast<unsigned char>(d[nl + 1 + i]);
            out[line] = d.substr(nl + 9, len);
            at = nl + 9 + len + 1;
        }
        return out;
    }
    // Whether something receives on the socket at kPath.
    static bool Answers() {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kPath);
        const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                             errno != ECONNREFUSED;
        close(fd);
        return answers;
    }
    int lock_ = -1;
    int fd_ = -1;
    bool bound_ = false, madeDir_ = false, madeJournal_ = false;
    std::vector<std::pair<pid_t, Record>> received_;
};

// With its standard error connected to the journal (JOURNAL_STREAM names
// it), the program puts each run's start and result there, with the job,
// the run's name (the one the history keeps) and the result as fields.
TEST_F(RunCostTest, RunsGoToTheJournalWithFieldsOfTheirOwn) {
    JournalSocket journal;
    std::string why;
    if (!journal.Open(&why)) GTEST_SKIP() << why;
    Add({"backup", "--kind", "manually", "--", "/bin/true"});
    Add({"broken", "--kind", "manually", "--", "/bin/false"});
    // The program's output file is its standard error; the variable names it.
    const std::string output = dir / "journal-instance.txt";
    WriteFile(output, "");
    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ChildProcess p(
        {ZK40_BIN}, output,
        {{"ZK40_NO_START_DELAY", "1"}, {"ZK40_HEADLESS", "1"}, {"JOURNAL_STREAM", stream}});
    ASSERT_TRUE(WaitFor(
        [&] { return p.Output().find("SysUpd:  Action Loaded.") != std::string::npos; }, 60000))
        << p.Output();
    std::string out;
    ASSERT_EQ(Zk40({"run", "backup", "--wait"}, &out), 0) << out;
    ASSERT_EQ(Zk40({"run", "broken", "--wait"}, &out), 1) << out;

    std::vector<JournalSocket::Record> runs;
    ASSERT_TRUE(WaitFor(
        [&] {
            runs = journal.JobRecordsOf(p.pid());
            return runs.size() >= 4;
        },
        30000));
    ASSERT_EQ(runs.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {{"backup", "success"},
                                                            {"broken", "failure"}};
    for (size_t i = 0; i < 2; ++i) {
        const auto& [job, result] = expected[i];
        SCOPED_TRACE(job);
        auto& start = runs[2 * i];
        auto& end = runs[2 * i + 1];
        EXPECT_EQ(start["ZK40_JOB"], job);
        EXPECT_EQ(end["ZK40_JOB"], job);
        EXPECT_EQ(start.count("ZK40_RESULT"), 0u);
        EXPECT_EQ(end["ZK40_RESULT"], result);
        EXPECT_EQ(start["MESSAGE"], std::string("Job \"") + job + "\" started");
        EXPECT_EQ(end["MESSAGE"].rfind(std::string("Job \"") + job + "\" ", 0), 0u)
            << end["MESSAGE"];
        EXPECT_EQ(end["PRIORITY"], i == 0 ? "6" : "3");
        EXPECT_EQ(end["SYSLOG_IDENTIFIER"], "Zarkell40");
        // One name for the run: its start, its end and its history record.
        EXPECT_EQ(start["ZK40_RUN"].size(), 32u);
        EXPECT_EQ(start["ZK40_RUN"], end["ZK40_RUN"]);
        EXPECT_EQ(end["ZK40_RUN"], LastRun(job).RunUid);
    }
    EXPECT_NE(runs[0]["ZK40_RUN"], runs[2]["ZK40_RUN"]);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

// The service's runs go to the journal whatever its standard error is; a
// program whose standard error is not the journal (JOURNAL_STREAM absent, or
// naming a stream it no longer has) keeps its runs out of it.
TEST_F(RunCostTest, JournalRecordsOnlyFromTheServiceOrWhenStandardErrorIsTheJournal) {
    JournalSocket journal;
    std::string why;
    if (!journal.Open(&why)) GTEST_SKIP() << why;
    Add({"backup", "--kind", "manually", "--", "/bin/true"});
    struct Case {
        std::vector<std::string> args;
        const char* stream;  // JOURNAL_STREAM, or nullptr for none
        size_t records;
    };
    const Case cases[] = {
        {{"/debug"}, nullptr, 2},
        {{}, "1:1", 0},
        {{}, nullptr, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("window-less") : c.args[0]);
        std::vector<std::string> argv{ZK40_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::pair<std::string, std::string>> env{{"ZK40_NO_START_DELAY", "1"},
                                                             {"ZK40_HEADLESS", "1"}};
        if (c.stream) env.emplace_back("JOURNAL_STREAM", c.stream);
        // The first start installs the module that comes with the program;
        // later ones find it there.
        const char* ready =
            n == 0 ? "SysUpd:  Action Loaded." : "System Initialization:  Completed";
        ChildProcess p(argv, dir / ("journal" + std::to_string(n++) + ".txt"), env);
        ASSERT_TRUE(WaitFor([&] { return p.Output().find(ready) != std::string::npos; }, 60000))
            << p.Output();
        std::string out;
        ASSERT_EQ(Zk40({"run", "backup", "--wait"}, &out), 0) << out;
        // The run is recorded before the instance stops, and what it sent
        // the journal was sent before that.
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(30000), 0) << p.Output();
        EXPECT_EQ(journal.JobRecordsOf(p.pid()).size(), c.records);
    }
}

}  // namespace
}  // namespace zk40test
