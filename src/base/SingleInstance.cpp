#include "base/SingleInstance.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/InstanceRequest.h"
#include "store/Trace.h"

namespace zk40 {

TInstanceLock::TInstanceLock(std::string runtimeDir) : dir_(std::move(runtimeDir)) {}

TInstanceLock::~TInstanceLock() {
    if (fd_ >= 0) close(fd_);
}

TInstanceLock::Claim TInstanceLock::TryClaim(std::string* error) {
    if (dir_.empty()) {
        if (error) *error = "no private runtime folder (XDG_RUNTIME_DIR) is available";
        return Claim::Failed;
    }
    if (fd_ < 0) {
        fd_ = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            if (error) *error = "cannot open " + LockPath() + ": " + strerror(errno);
            return Claim::Failed;
        }
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return Claim::Primary;
    }
    if (errno == EWOULDBLOCK) return Claim::Secondary;
    if (error) *error = "cannot lock " + LockPath() + ": " + strerror(errno);
    return Claim::Failed;
}

namespace {

using Clock = std::chrono::steady_clock;

// Real clients (zk40, a second start, the store editor) come a few at a
// time and each is done within its request's own work; 64 is far beyond
// that, and 64 lines of kMaxRequestLine are 4 MiB at the very most.
constexpr size_t kMaxClients = 64;
// Clients never hold more than a quarter of the process's descriptors: the
// rest are for what job runs open (pipes, module files, the store).
constexpr rlim_t kDescriptorsPerClient = 4;
// A client sends its line as soon as it is connected; five seconds covers
// a machine that is swapping, not a connection kept open for its own sake.
constexpr int kClientTimeoutMs = 5000;
// Connections taken in one turn of the main loop, so that a stream of them
// leaves the loop time for the scheduler's timers. Well below the client
// cap: a client taken in one turn is read before newcomers of the turns
// after could push it out.
constexpr int kAcceptsPerTurn = 16;
// With no descriptor left the waiting connection stays readable, and trying
// again at once would only spin. A quarter of a second lets a job's pipes
// close meanwhile and is short beside a client's own patience.
constexpr int kAcceptBackOffMs = 250;
// Lines are read this much at a time; a line longer than one piece is rare
// (an action with long settings), so its buffer is then made full size at
// once rather than grown (and left behind) step by step.
constexpr size_t kReadPiece = 4096;

// A line for a client that is about to be closed; if it does not fit in the
// socket at once it is not waited for.
void Tell(int fd, const std::string& line) {
    [[maybe_unused]] ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

struct TInstanceServer::Client {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    std::string buffer;
    bool answered = false;
    Clock::time_point deadline;
};

TInstanceServer::TInstanceServer(const std::string& socketPath, Handler onRequest, QObject* parent)
    : QObject(parent), path_(socketPath), onRequest_(std::move(onRequest)) {
    maxClients_ = kMaxClients;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        maxClients_ =
            std::min<size_t>(maxClients_, std::max<rlim_t>(1, rl.rlim_cur / kDescriptorsPerClient));
    sweep_ = new QTimer(this);
    connect(sweep_, &QTimer::timeout, this, &TInstanceServer::Sweep);
    SetClientTimeoutMs(kClientTimeoutMs);
}

TInstanceServer::~TInstanceServer() {
    for (auto& c : clients_) {
        delete c->notifier;
        close(c->fd);
    }
    if (fd_ >= 0) {
        delete notifier_;
        close(fd_);
        // Only ours while we listen on it: we hold the instance lock.
        unlink(path_.c_str());
    }
}

void TInstanceServer::SetClientTimeoutMs(int ms) {
    clientTimeoutMs_ = std::max(1, ms);
    // A late client is dropped within a quarter of its time after its
    // deadline, and an idle program looks at none (the timer stops).
    sweep_->setInterval(std::clamp(clientTimeoutMs_ / 4, 10, 1000));
}

bool TInstanceServer::Listen(std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = "cannot listen on " + path_ + ": " + what;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return false;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return fail("the path is too long for a socket");
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(strerror(errno));
    // We hold the instance lock, so a socket file left here belongs to a
    // process that is gone.
    unlink(path_.c_str());
    // Made with no access for anybody else from the start, not narrowed
    // after the fact.
    const mode_t old = umask(0177);
    const int bound = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    umask(old);
    if (bound != 0) return fail(strerror(bindErr));
    if (listen(fd_, 64) != 0) return fail(strerror(errno));
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TInstanceServer::OnConnection);
    return true;
}

void TInstanceServer::OnConnection() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                BackOff(errno);
            return;  // nothing more waiting
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            close(fd);
            continue;
        }
        if (clients_.size() >= maxClients_) {
            // The one that has waited longest without a line makes room; a
            // client whose request is being carried out is never pushed out.
            auto oldest =
                std::find_if(clients_.begin(), clients_.end(),
                             [](const std::unique_ptr<Client>& c) { return !c->answered; });
            if (oldest == clients_.end()) {
                Tell(fd, MakeAnswer(false, kBusyAnswer));
                close(fd);
                continue;
            }
            Tell((*oldest)->fd, MakeAnswer(false, kBusyAnswer));
            Drop(oldest->get());
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->deadline = Clock::now() + std::chrono::milliseconds(clientTimeoutMs_);
        client->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        Client* c = client.get();
        connect(c->notifier, &QSocketNotifier::activated, this, [this, c] { OnReadable(c); });
        clients_.push_back(std::move(client));
        if (!sweep_->isActive()) sweep_->start();
        // The line may have come in before we were watching for it.
        OnReadable(c);
    }
}

void TInstanceServer::BackOff(int err) {
    ZK40_TRACE(kTraceGeneral, std::string("Instance socket: cannot take a client (") +
                                  strerror(err) + "); listening again in " +
                                  std::to_string(kAcceptBackOffMs) + " ms");
    notifier_->setEnabled(false);
    QTimer::singleShot(kAcceptBackOffMs, this, [this] { notifier_->setEnabled(true); });
}

void TInstanceServer::Sweep() {
    const Clock::time_point now = Clock::now();
    std::vector<Client*> late;
    bool waiting = false;
    for (const auto& c : clients_) {
        if (c->answered) continue;
        if (now >= c->deadline)
            late.push_back(c.get());
        else
            waiting = true;
    }
    for (Client* c : late) {
        Tell(c->fd, MakeAnswer(false, "no whole request line came in time"));
        Drop(c);
    }
    if (!waiting) sweep_->stop();
}

void TInstanceServer::OnReadable(Client* c) {
    char buf[kReadPiece];
    bool closed = false;
    bool complete = false;
    while (!c->answered && !complete && c->buffer.size() < kMaxRequestLine) {
        const size_t room = std::min(sizeof buf, kMaxRequestLine - c->buffer.size());
        const ssize_t n = read(c->fd, buf, room);
        if (n > 0) {
            const size_t size = c->buffer.size() + static_cast<size_t>(n);
            if (size > c->buffer.capacity()) {
                c->buffer.reserve(size <= kReadPiece ? kReadPiece : kMaxRequestLine);
                trimWhenIdle_ |= size > kReadPiece;
            }
            c->buffer.append(buf, static_cast<size_t>(n));
            complete = memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    if (c->answered) {
        // One request per connection; whatever follows it is ignored.
        if (closed) Drop(c);
        return;
    }
    std::string reply;
    const size_t eol = c->buffer.find('\n');
    if (eol != std::string::npos) {
        const std::string line = c->buffer.substr(0, eol);
        std::string().swap(c->buffer);
        c->answered = true;
        // The request may run the event loop (a wait for a module); this
        // connection must not be looked at again meanwhile.
        c->notifier->setEnabled(false);
        reply = onRequest_ ? onRequest_(line) : MakeAnswer(true, {});
    } else if (c->buffer.size() >= kMaxRequestLine) {
        c->answered = true;
        reply = MakeAnswer(false, "the request is too long");
    } else {
        if (closed) Drop(c);  // gone before a whole line came
        return;
    }
    // The answer is one short line; a client that does not read it within
    // a second is not waited for any longer.
    size_t sent = 0;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (sent < reply.size()) {
        const ssize_t n = send(c->fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0) {
            pollfd p{c->fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
            continue;
        }
        break;
    }
    Drop(c);
}

void TInstanceServer::Drop(Client* c) {
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [c](const std::unique_ptr<Client>& p) { return p.get() == c; });
    if (it == clients_.end()) return;
    // Deleted later: this may run inside the notifier's own signal.
    c->notifier->setEnabled(false);
    c->notifier->deleteLater();
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    clients_.erase(it);
    // Full-size line buffers sit among the heap's other blocks, and the C
    // library keeps freed ones for itself; once the last client is gone the
    // pages go back to the system.
    if (clients_.empty() && trimWhenIdle_) {
        trimWhenIdle_ = false;
        malloc_trim(0);
    }
}

}  // namespace zk40
