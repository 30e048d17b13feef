/*
 * The client side of talking to the running instance, plus the instance's parsing of a request
 * line and its framing of the answer. The Make functions build request lines, encoding each
 * argument so that it holds no space or line break. SendInstanceRequest calls Exchange1 again and
 * again under one deadline. It retries a busy instance. When nobody is listening, it checks the
 * instance lock to tell "no instance" apart from "still starting". ParseInstanceRequest turns a
 * received line into a verb, its fields and an error text, and MakeAnswer frames the one-line
 * reply.
 */
#include "base/InstanceRequest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/SingleInstance.h"
#include "support/ShownText.h"

namespace zk40 {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero: poll treats a negative timeout as waiting forever, so a passed deadline must
// become a zero wait.
int MsLeft(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
}

// True while some process holds the instance lock. Asking for a shared lock
// never blocks the holder; one that starts just now and finds our brief
// shared lock simply tries again.
bool InstanceLockHeld(const std::string& runtimeDir) {
    std::string path = runtimeDir + "/" + kInstanceMarker + ".lock";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Only a shared-lock attempt refused with EWOULDBLOCK counts as held; a missing lock file or
    // any other error means no holder.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Answered means a whole line came back. NotListening sends the caller to the lock check, Busy is
// retried until the deadline, and Broken ends the request at once.
enum class Exchange { Answered, NotListening, Busy, Broken };

Exchange Exchange1(const std::string& socketPath, const std::string& line,
                   Clock::time_point deadline, std::string* reply) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >= rather than >.
    if (socketPath.size() >= sizeof addr.sun_path) {
        *reply = "the socket path " + socketPath + " is too long";
        return Exchange::Broken;
    }
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Non-blocking: a blocking connect waits without end while the
    // instance's queue of connections it has yet to take is full.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *reply = std::string("cannot make a socket: ") + strerror(errno);
        return Exchange::Broken;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        // On a non-blocking local socket, EAGAIN from connect means the listener's backlog is
        // full; the caller retries this as Busy.
        if (e == EAGAIN) {
            *reply =
                "the running instance takes no more connections for now: too many are waiting "
                "for it, or it is stuck";
            return Exchange::Busy;
        }
        // ENOENT means no socket file and ECONNREFUSED means a file with no listener; both leave
        // the lock check to decide.
        if (e == ENOENT || e == ECONNREFUSED) return Exchange::NotListening;
        *reply = "cannot connect to " + socketPath + ": " + strerror(e);
        return Exchange::Broken;
    }
    auto again = [] { return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK; };
    std::string out = line + "\n";
    // A send that times out or fails stops quietly; the read phase that follows then reports the
    // missing answer. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    for (size_t sent = 0; sent < out.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n == 0 || !again())
            break;
    }
    reply->clear();
    bool closed = false;
    // Reads until a newline appears or kMaxRequestLine bytes have come. A poll timeout ends the
    // wait, and recv returning 0 or a hard error marks the connection closed.
    while (reply->find('\n') == std::string::npos && reply->size() < kMaxRequestLine) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && again()) continue;
        closed = true;
        break;
    }
    close(fd);
    size_t nl = reply->find('\n');
    if (nl == std::string::npos) {
        *reply = closed ? "the running instance closed the connection without answering"
                        : "the running instance did not answer in time";
        return Exchange::Broken;
    }
    // Only the first line counts; anything after the newline is dropped.
    reply->resize(nl);
    // The exact busy line means the instance did nothing, so it becomes Busy and is retried rather
    // than reported as a refusal.
    if (*reply == std::string("ERR ") + kBusyAnswer) {
        *reply = "the running instance is busy: too many clients are connected to it";
        return Exchange::Busy;
    }
    return Exchange::Answered;
}

}  // namespace

std::string InstanceSocketPath(const std::string& runtimeDir) {
    return runtimeDir + "/" + kInstanceMarker;
}

// For example, the argument "/runjob:A B" becomes "ARGS /runjob:A%20B", so the parser's split at
// spaces keeps it as one field.
std::string MakeArgsRequest(const std::vector<std::string>& args) {
    std::string line = "ARGS";
    for (const std::string& a : args) {
        line += ' ';
        line += EncodeRequestField(a);
    }
    return line;
}

// With no types, the line is "TYPES LOAD", which the parser refuses.
std::string MakeTypesRequest(bool load, const std::vector<std::string>& types) {
    std::string line = load ? "TYPES LOAD" : "TYPES UNLOAD";
    for (const std::string& t : types) line += " " + EncodeRequestField(t);
    return line;
}

std::string MakeJobRequest(const std::vector<std::string>& fields) {
    return "JOB " + JoinFields(fields);
}

std::string MakeInstallRequest(const std::string& path) {
    return "INSTALL " + EncodeRequestField(path);
}

std::string MakeOutputRequest(const std::string& jobName, uint64_t from) {
    return "OUTPUT " + JoinFields({jobName, std::to_string(from)});
}

InstanceRequest ParseInstanceRequest(std::string_view line) {
    InstanceRequest rq;
    // Accepts CRLF line ends from clients as well as a bare LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With no space, find gives npos and verb is the whole line. For example, "STATUS DETAIL"
    // gives verb "STATUS" and rest "DETAIL", while "WAKE" gives an empty rest.
    std::string_view verb = line.substr(0, line.find(' '));
    std::string_view rest =
        line.size() > verb.size() ? line.substr(verb.size() + 1) : std::string_view();
    // The fields after the verb; false for one that is not encoded right.
    auto fields = [&rq](std::string_view text) {
        // Empty text gives no fields and succeeds. Otherwise the text is cut at each single space,
        // and the first field that fails to decode turns the whole request into Bad.
        if (text.empty()) return true;
        while (true) {
            size_t sp = text.find(' ');
            std::string arg;
            if (!DecodeRequestField(text.substr(0, sp), &arg)) {
                rq.verb = InstanceRequest::Verb::Bad;
                rq.error = "a malformed argument in the request";
                rq.args.clear();
                return false;
            }
            rq.args.push_back(std::move(arg));
            if (sp == std::string_view::npos) return true;
            text.remove_prefix(sp + 1);
        }
    };
    // RELOAD and WAKE must stand alone. With trailing text they match no branch and end as an
    // unknown request.
    if (verb == "RELOAD" && line == verb) {
        rq.verb = InstanceRequest::Verb::Reload;
    } else if (verb == "STATUS" && (line == verb || rest == "DETAIL")) {
        rq.verb = InstanceRequest::Verb::Status;
        rq.load = rest == "DETAIL";
    } else if (verb == "JOB" && !rest.empty()) {
        rq.verb = InstanceRequest::Verb::Job;
        if (!SplitFields(rest, &rq.args)) {
            rq.verb = InstanceRequest::Verb::Bad;
            rq.error = "a malformed argument in the request";
            rq.args.clear();
        }
    } else if (verb == "OUTPUT" && !rest.empty()) {
        rq.verb = InstanceRequest::Verb::Output;
        // At most 19 decimal digits always fits in a uint64_t, whose largest value has 20 digits,
        // so the line number can be converted without overflow.
        if (!SplitFields(rest, &rq.args) || rq.args.size() != 2 || rq.args[1].empty() ||
            rq.args[1].find_first_not_of("0123456789") != std::string::npos ||
            rq.args[1].size() > 19) {
            rq.verb = InstanceRequest::Verb::Bad;
            rq.error = "OUTPUT takes a job name and a line number";
            rq.args.clear();
        }
    } else if (verb == "WAKE" && line == verb) {
        rq.verb = InstanceRequest::Verb::Wake;
    } else if (verb == "ARGS") {
        rq.verb = InstanceRequest::Verb::Args;
        // "ARGS" with nothing after it is valid and carries an empty command line.
        fields(rest);
    } else if (verb == "TYPES") {
        std::string_view how = rest.substr(0, rest.find(' '));
        rest = rest.size() > how.size() ? rest.substr(how.size() + 1) : std::string_view();
        // Here verb is still its default, Bad, so returning early yields Bad with this error.
        if ((how != "LOAD" && how != "UNLOAD") || rest.empty()) {
            rq.error = "TYPES takes LOAD or UNLOAD and at least one action type";
            return rq;
        }
        rq.verb = InstanceRequest::Verb::Types;
        rq.load = how == "LOAD";
        fields(rest);
    } else if (verb == "INSTALL") {
        rq.verb = InstanceRequest::Verb::Install;
        // If fields failed, it has already set Bad and its own error; only a well-formed request
        // is checked for exactly one file.
        if (fields(rest) && rq.args.size() != 1) {
            rq.verb = InstanceRequest::Verb::Bad;
            rq.error = "INSTALL takes one file";
            rq.args.clear();
        }
    } else {
        // Said back as text a terminal shows safely: a client that sent
        // bytes of no request gets no raw bytes back.
        rq.error = "unknown request \"" + ShownText(verb.substr(0, 40)) + "\"";
    }
    return rq;
}

std::string MakeAnswer(bool ok, std::string_view text) {
    std::string out = ok ? "OK" : "ERR";
    if (!text.empty()) {
        out += ' ';
        // Line breaks become spaces: the client reads only up to the first newline, so the answer
        // must stay one line.
        for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out + "\n";
}

InstanceAnswer SendInstanceRequest(const std::string& runtimeDir, const std::string& line,
                                   int timeoutMs) {
    InstanceAnswer answer;
    // The kind keeps its default, NoInstance.
    if (runtimeDir.empty()) {
        answer.text = "no runtime folder is known";
        return answer;
    }
    // The +1 is for the newline Exchange1 appends. A line with its own newline would reach the
    // instance as two lines.
    if (line.size() + 1 > kMaxRequestLine || line.find('\n') != std::string::npos) {
        answer.kind = InstanceAnswer::Kind::NoAnswer;
        answer.text = "the request is too long or holds a line break";
        return answer;
    }
    const std::string path = InstanceSocketPath(runtimeDir);
    // A single deadline covers every retry and every poll inside Exchange1, so timeoutMs bounds
    // the whole call.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        std::string reply;
        Exchange r = Exchange1(path, line, deadline, &reply);
        if (r == Exchange::Answered) {
            // The text is whatever follows the first space; a bare "OK" or "ERR" gives empty text.
            bool ok = reply == "OK" || reply.rfind("OK ", 0) == 0;
            bool err = reply == "ERR" || reply.rfind("ERR ", 0) == 0;
            if (ok || err) {
                answer.kind = ok ? InstanceAnswer::Kind::Ok : InstanceAnswer::Kind::Refused;
                size_t sp = reply.find(' ');
                answer.text = sp == std::string::npos ? std::string() : reply.substr(sp + 1);
            } else {
                answer.kind = InstanceAnswer::Kind::NoAnswer;
                answer.text = "the running instance gave an answer this program does not know: " +
                              reply.substr(0, 80);
            }
            return answer;
        }
        // Busy is retried only while time is left; at the deadline the busy reason becomes the
        // NoAnswer text.
        if (r == Exchange::Broken || (r == Exchange::Busy && MsLeft(deadline) == 0)) {
            answer.kind = InstanceAnswer::Kind::NoAnswer;
            answer.text = reply;
            return answer;
        }
        if (r == Exchange::Busy) {
            // Nothing was done; room comes as other clients are answered or
            // time out.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, MsLeft(deadline))));
            continue;
        }
        // Nobody listens: either no instance runs, or one holds the lock and
        // is still starting (or just stopping).
        if (!InstanceLockHeld(runtimeDir)) {
            answer.kind = InstanceAnswer::Kind::NoInstance;
            answer.text = "no instance is running";
            return answer;
        }
        if (MsLeft(deadline) == 0) {
            answer.kind = InstanceAnswer::Kind::NoAnswer;
            answer.text = "the running instance did not start listening in time";
            return answer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, MsLeft(deadline))));
    }
}

InstanceAnswer HandOverArguments(const std::string& runtimeDir,
                                 const std::vector<std::string>& args, int timeoutMs) {
    return SendInstanceRequest(runtimeDir, MakeArgsRequest(args), timeoutMs);
}

InstanceAnswer NotifyStoreChanged(const std::string& runtimeDir, int timeoutMs) {
    return SendInstanceRequest(runtimeDir, kReloadRequest, timeoutMs);
}

}  // namespace zk40
