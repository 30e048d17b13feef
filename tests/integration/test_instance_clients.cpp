// The running program and a crowd of clients of its own user on its
// instance socket: connections that never send a line, lines that never
// end, a program too stuck to take connections. Every client is a real
// socket to the real program; what is checked is what a user meets: jobs
// still run, zk40 still gets its answers or says why not, memory and
// descriptors stay bounded.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Zk40Fixture.h"
#include "base/InstanceRequest.h"

using namespace zk40;
using namespace zk40test;

namespace {

using Clock = std::chrono::steady_clock;

// Raw connections to the instance socket, closed with the holder.
struct Connections {
    std::vector<int> fds;
    Connections() = default;
    Connections(const Connections&) = delete;
    ~Connections() { CloseAll(); }
    void CloseAll() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
};

struct ClientFloodFixture : Zk40Fixture {
    std::string socketPath = InstanceSocketPath(paths.runtimeDir);

    void SetUp() override {
        Zk40Fixture::SetUp();
        // The flooding side needs a descriptor per client.
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    static rlim_t OwnDescriptorLimit() {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        return rl.rlim_cur;
    }

    // The program, headless; with `descriptors` as its limit when not 0.
    ChildProcess Start(const std::vector<std::pair<std::string, std::string>>& env,
                       int descriptors = 0) {
        std::vector<std::string> argv{ZK40_BIN};
        if (descriptors)
            argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptors) + "; exec \"$0\"",
                    ZK40_BIN};
        auto all = env;
        all.insert(all.end(), {{"ZK40_NO_START_DELAY", "1"}, {"ZK40_HEADLESS", "1"}});
        ChildProcess p(argv, dir / ("instance" + std::to_string(outputs++) + ".txt"), all);
        EXPECT_TRUE(WaitFor(
            [&] { return p.Output().find("SysUpd:  Action Loaded.") != std::string::npos; }, 60000))
            << p.Output();
        EXPECT_EQ(SendInstanceRequest(paths.runtimeDir, kStatusRequest).kind,
                  InstanceAnswer::Kind::Ok);
        return p;
    }

    // One connection, as a flood makes it: a full queue of connections is
    // tried again for up to patienceMs; -1 when it could not connect.
    int Connect(int patienceMs) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto until = Clock::now() + std::chrono::milliseconds(patienceMs);
        while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno != EAGAIN || Clock::now() >= until) {
                close(fd);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fd;
    }
    // n connections, each sending `text` (no line end) once connected. Once
    // one had to give up, the program takes no more: the rest try once.
    void Flood(Connections& into, size_t n, const std::string& text = "") {
        int patience = 5000;
        for (size_t i = 0; i < n; ++i) {
            const int fd = Connect(patience);
            if (fd < 0) {
                patience = 0;
                continue;
            }
            into.fds.push_back(fd);
            for (size_t sent = 0; sent < text.size();) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 1000) <= 0) break;
                const ssize_t k = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += static_cast<size_t>(k);
            }
        }
    }
    // What the program wrote to a connection so far, and whether it closed it.
    static std::string Heard(int fd, bool* closed) {
        std::string got;
        char buf[512];
        *closed = false;
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return got;
        }
    }

    static long RssKiB(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    static size_t SocketsOf(pid_t pid) {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code lec;
            n += std::filesystem::read_symlink(e.path(), lec).string().rfind("socket:", 0) == 0;
        }
        return n;
    }

    uint32_t IdOf(const std::string& name) {
        std::vector<std::string> keys = KeysNamed(name);
        return keys.size() == 1 ? static_cast<uint32_t>(strtoul(keys[0].c_str(), nullptr, 16)) : 0;
    }
    std::vector<RunRecord> Runs(const std::string& name) {
        auto h = TRunHistory::Open(app->Store()->Path());
        return h ? h->Runs(IdOf(name), 1000) : std::vector<RunRecord>{};
    }
};

// More silent clients than the program has descriptors, held all along (the
// program is told to wait ten minutes for their lines), while an
// every-minute job comes due and zk40 asks for a run: the job runs and
// succeeds (its pipes get descriptors), zk40 gets its answers, and the
// program holds at most a quarter of its descriptors for clients. Those it
// pushed out to make room were told it was busy.
TEST_F(ClientFloodFixture, SilentClientsBeyondTheDescriptorLimitLeaveRoomForJobsAndRequests) {
    constexpr int kLimit = 1024;
    if (OwnDescriptorLimit() < 1300) GTEST_SKIP() << "this test cannot hold 1,100 connections";
    std::string out;
    ASSERT_EQ(
        Zk40({"add", "tick", "--kind", "every", "--interval", "0:01", "--", "/bin/true"}, &out), 0)
        << out;
    ASSERT_EQ(Zk40({"add", "manual", "--kind", "manually", "--", "/bin/true"}, &out), 0) << out;
    ChildProcess p = Start({{"ZK40_CLIENT_TIMEOUT_MS", "600000"}}, kLimit);
    const size_t ticksBefore = Runs("tick").size();

    Connections flood;
    Flood(flood, 1100);
    ASSERT_GT(flood.fds.size(), static_cast<size_t>(kLimit)) << "the flood did not reach it";

    EXPECT_EQ(Zk40({"list"}, &out), 0) << out;
    EXPECT_NE(out.find("manual"), std::string::npos) << out;
    EXPECT_EQ(Zk40({"run", "manual", "--wait", "--timeout", "120"}, &out), 0) << out;
    EXPECT_NE(out.find("Completed"), std::string::npos) << out;
    ASSERT_TRUE(WaitFor([&] { return Runs("tick").size() > ticksBefore; }, 150000)) << p.Output();
    const RunRecord tick = Runs("tick").front();
    EXPECT_EQ(tick.Result, 0u) << tick.Status << "\n" << p.Output();
    EXPECT_LE(SocketsOf(p.pid()), static_cast<size_t>(kLimit / 4));

    size_t busy = 0;
    for (int fd : flood.fds) {
        bool closed = false;
        const std::string heard = Heard(fd, &closed);
        EXPECT_TRUE(heard.empty() || heard == "ERR busy: too many clients\n") << heard;
        busy += closed && !heard.empty();
    }
    EXPECT_GE(busy, flood.fds.size() - kLimit / 4);
    EXPECT_EQ(p.Output().find("Too many open files"), std::string::npos) << p.Output();
    flood.CloseAll();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60000), 0) << p.Output();
}

// Thousands of clients each sending 65,000 bytes with no line end, kept
// open: the program's memory grows by a few MiB at most (it buffers a line
// only for the clients it holds, never beyond the longest request), and
// gives it back once they are gone.
// Under AddressSanitizer the program's freed memory is held in quarantine
// on purpose, so its size says nothing there; the flood itself still runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif

TEST_F(ClientFloodFixture, UnendedLongLinesKeepMemoryBoundedAndGiveItBack) {
    const size_t clients = std::min<size_t>(3000, OwnDescriptorLimit() - 200);
    ChildProcess p = Start({{"ZK40_CLIENT_TIMEOUT_MS", "600000"}});
    const size_t socketsAtRest = SocketsOf(p.pid());
    const long before = RssKiB(p.pid());
    ASSERT_GT(before, 0);

    Connections flood;
    Flood(flood, clients, std::string(65000, 'x'));
    ASSERT_EQ(flood.fds.size(), clients);
    // Connections are taken in turn: once this one is answered, every line
    // sent before it has been read.
    ASSERT_EQ(SendInstanceRequest(paths.runtimeDir, kStatusRequest).kind, InstanceAnswer::Kind::Ok);
    const long during = RssKiB(p.pid());
    if (kResidentSizeMeans) {
        EXPECT_LT(during - before, 64 * 1024)
            << "KiB at rest: " << before << ", flooded: " << during;
    }

    flood.CloseAll();
    ASSERT_TRUE(WaitFor([&] { return SocketsOf(p.pid()) <= socketsAtRest; }, 30000));
    ASSERT_EQ(SendInstanceRequest(paths.runtimeDir, kStatusRequest).kind, InstanceAnswer::Kind::Ok);
    const long after = RssKiB(p.pid());
    if (kResidentSizeMeans) {
        EXPECT_LT(after - before, 16 * 1024) << "KiB at rest: " << before << ", after: " << after;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60000), 0) << p.Output();
}

// A client is given a time from its connection to its whole line, not from
// its last byte: one that sends nothing, half a request, or a byte now and
// then is told so and dropped, and the next client is answered as usual.
TEST_F(ClientFloodFixture, AClientWithoutAWholeLineInTimeIsDropped) {
    ChildProcess p = Start({{"ZK40_CLIENT_TIMEOUT_MS", "500"}});
    const struct {
        const char* what;
        std::string first;  // sent at once
        bool trickles;      // then one more byte every 100 ms
    } cases[] = {
        {"silent", "", false},
        {"half a request", "STAT", false},
        {"a byte now and then", "S", true},
    };
    struct Seen {
        int fd = -1;
        std::string heard;
        bool closed = false;
    } seen[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        seen[i].fd = Connect(5000);
        ASSERT_GE(seen[i].fd, 0) << cases[i].what;
        ASSERT_EQ(send(seen[i].fd, cases[i].first.data(), cases[i].first.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(cases[i].first.size()));
    }
    WaitFor(
        [&] {
            bool all = true;
            for (size_t i = 0; i < std::size(cases); ++i) {
                Seen& s = seen[i];
                if (s.closed) continue;
                if (cases[i].trickles) send(s.fd, "T", 1, MSG_NOSIGNAL);
                s.heard += Heard(s.fd, &s.closed);
                all &= s.closed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return all;
        },
        30000);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(seen[i].closed);
        EXPECT_EQ(seen[i].heard, "ERR no whole request line came in time\n");
        close(seen[i].fd);
    }
    EXPECT_EQ(SendInstanceRequest(paths.runtimeDir, kStatusRequest).kind, InstanceAnswer::Kind::Ok);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60000), 0) << p.Output();
}

// A program whose main loop is stuck takes no connections; once its queue
// of waiting ones is full, zk40 says so within its own time and exits 1
// rather than waiting for ever. Going on again, the program serves it.
TEST_F(ClientFloodFixture, ZkFortyGivesUpOnAStuckProgramWithAFullQueueAndSaysWhy) {
    std::string out;
    ASSERT_EQ(Zk40({"add", "manual", "--kind", "manually", "--", "/bin/true"}, &out), 0) << out;
    ChildProcess p = Start({});
    p.Signal(SIGSTOP);
    Connections queue;
    for (int fd; (fd = Connect(0)) >= 0 && queue.fds.size() < 1000;) queue.fds.push_back(fd);
    ASSERT_FALSE(queue.fds.empty());

    EXPECT_EQ(RunProcess({ZK40_CLI_BIN, "run", "manual"}, &out, 120000), 1) << out;
    EXPECT_NE(out.find("takes no more connections"), std::string::npos) << out;
    // A list needs no answer: it shows the store and says why it could not ask.
    EXPECT_EQ(RunProcess({ZK40_CLI_BIN, "list"}, &out, 120000), 0) << out;
    EXPECT_NE(out.find("manual"), std::string::npos) << out;
    EXPECT_NE(out.find("takes no more connections"), std::string::npos) << out;

    p.Signal(SIGCONT);
    queue.CloseAll();
    EXPECT_EQ(Zk40({"run", "manual", "--wait", "--timeout", "120"}, &out), 0) << out;
    EXPECT_NE(out.find("Completed"), std::string::npos) << out;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60000), 0) << p.Output();
}

}  // namespace
