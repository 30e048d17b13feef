/*
 * Turns a Notification into a plain-text mail message and delivers it either to an SMTP server
 * through the curl library loaded by LoadNotifyCurl, or by writing it to a sendmail program's
 * standard input. ComposeMail checks the subject and addresses before building the message. It
 * returns an empty string with the reason when it refuses, and Send then stops with that reason.
 * Settings are fetched through settings_ on each Send, so a change takes effect with the next
 * message. A set SMTP host takes priority over sendmail, and the sendmail path is bounded by one
 * deadline that covers both the writing and the waiting for exit.
 */
#include "notify/MailTarget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "notify/NotifyCurl.h"

extern char** environ;

namespace zk40 {

namespace {

// The connect limit applies to SMTP alone. The 60 s transfer limit also bounds the whole sendmail
// exchange.
constexpr long kConnectTimeoutS = 15;
constexpr long kTransferTimeoutS = 60;

// A CR or LF inside a header value would start a new header line, so such values are refused.
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Example: " a@x, ,b@y " gives {"a@x", "b@y"}. Only spaces are trimmed, and empty items are
// dropped.
std::vector<std::string> SplitAddresses(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string one;
    while (std::getline(in, one, ',')) {
        while (!one.empty() && one.front() == ' ') one.erase(one.begin());
        while (!one.empty() && one.back() == ' ') one.pop_back();
        if (!one.empty()) out.push_back(one);
    }
    return out;
}

// A subject outside ASCII goes as an encoded word, which every reader shows.
std::string HeaderText(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) ascii = false;
    if (ascii) return text;
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b;
    // Every three input bytes become four characters. A final group of one or two bytes is padded
    // with '=', so a 4-byte text encodes to 8 characters ending in "==".
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
        b += kB64[(v >> 18) & 63];
        b += kB64[(v >> 12) & 63];
        b += i + 1 < text.size() ? kB64[(v >> 6) & 63] : '=';
        b += i + 2 < text.size() ? kB64[v & 63] : '=';
    }
    return "=?UTF-8?B?" + b + "?=";
}

std::string DefaultFrom() {
    char host[256] = "localhost";
    // Only size-1 bytes are offered and the buffer starts zeroed, so the last byte stays 0 and a
    // truncated name is still terminated.
    gethostname(host, sizeof host - 1);
    const char* user = getenv("USER");
    // When USER is unset or empty, "zarkell40" is used as the local part.
    return std::string(user && *user ? user : "zarkell40") + "@" + host;
}

std::string MailDate() {
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // RFC 5322 wants English names whatever the locale is.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char zone[8];
    // %z yields a numeric offset such as "+0200", which fits in 8 bytes with its terminator.
    strftime(zone, sizeof zone, "%z", &tm);
    snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %s", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    return buf;
}

class MailTarget final : public INotifyTarget {
public:
    MailTarget(NotifySettingsFn settings, std::string sendmail)
        : settings_(std::move(settings)), sendmail_(std::move(sendmail)) {}
    std::string Kind() const override { return "mail"; }
    bool Send(const Notification& n, const std::string& to, std::string* error) override {
        const NotifyTargets t = settings_();
        // Without a configured sender, the address is built from the user name and host name.
        const std::string from = t.MailFrom.empty() ? DefaultFrom() : t.MailFrom;
        std::string why;
        const std::string message = ComposeMail(n, from, to, &why);
        if (message.empty()) return Fail(error, why);
        if (!t.SmtpHost.empty()) return Smtp(t, from, to, message, error);
        if (t.UseSendmail) return Sendmail(message, error);
        return Fail(error, "no mail server is set (zk40 notify set --smtp HOST, or --sendmail on)");
    }

private:
    static bool Fail(std::string* error, const std::string& why) {
        if (error) *error = why;
        return false;
    }

    struct Reader {
        const std::string* text;
        size_t pos = 0;
    };
    // curl calls this repeatedly for the message bytes. pos never passes the end, so the final
    // call returns 0, which ends the upload.
    static size_t Read(char* buf, size_t size, size_t count, void* p) {
        auto* r = static_cast<Reader*>(p);
        size_t n = std::min(size * count, r->text->size() - r->pos);
        memcpy(buf, r->text->data() + r->pos, n);
        r->pos += n;
        return n;
    }

    bool Smtp(const NotifyTargets& t, const std::string& from, const std::string& to,
              const std::string& message, std::string* error) {
        std::string loadError;
        const CurlLib* lib = LoadNotifyCurl(&loadError);
        if (!lib) return Fail(error, loadError);
        TCurlTransfer x(*lib);
        const std::string url =
            std::string(t.SmtpSecurity == kSmtpTls ? "smtps://" : "smtp://") +
            (t.SmtpHost.find(':') != std::string::npos && t.SmtpHost.front() != '['
                 ? "[" + t.SmtpHost + "]"
                 : t.SmtpHost) +
            ":" + std::to_string(t.EffectiveSmtpPort());
        x.Set(CURLOPT_URL, url.c_str());
        x.Set(CURLOPT_USE_SSL, t.SmtpSecurity == kSmtpPlain ? static_cast<long>(CURLUSESSL_NONE)
                                                            : static_cast<long>(CURLUSESSL_ALL));
        // Credentials are sent only when a user name is set, and then the password goes with it
        // even if it is empty.
        if (!t.SmtpUser.empty()) {
            x.Set(CURLOPT_USERNAME, t.SmtpUser.c_str());
            x.Set(CURLOPT_PASSWORD, t.SmtpPassword.c_str());
        }
        const std::string mailFrom = "<" + from + ">";
        x.Set(CURLOPT_MAIL_FROM, mailFrom.c_str());
        // Each recipient is wrapped in angle brackets. The list is held by x, so it stays valid
        // until Perform.
        for (const std::string& r : SplitAddresses(to)) x.Append(x.recipients, "<" + r + ">");
        x.Set(CURLOPT_MAIL_RCPT, x.recipients);
        // The reader lives on the stack, which holds because Perform runs the whole transfer
        // before returning.
        Reader reader{&message};
        x.Set(CURLOPT_READFUNCTION, &Read);
        x.Set(CURLOPT_READDATA, &reader);
        x.Set(CURLOPT_UPLOAD, 1L);
        x.Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
        x.Set(CURLOPT_TIMEOUT, kTransferTimeoutS);
        std::string why = x.Perform();
        if (why.empty()) return true;
        return Fail(error, "the mail server " + t.SmtpHost + ":" +
                               std::to_string(t.EffectiveSmtpPort()) + " did not take it: " + why);
    }

    bool Sendmail(const std::string& message, std::string* error) {
        // The check comes before any spawning so that the common case of no installed agent gets a
        // readable reason.
        if (access(sendmail_.c_str(), X_OK) != 0)
            return Fail(error, sendmail_ + " cannot be run (" + strerror(errno) +
                                   "): install a mail transfer agent or set an SMTP server");
        // A socket rather than a pipe: a write to a sendmail that has gone
        // away then fails instead of raising SIGPIPE in the program.
        int in[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            return Fail(error, std::string("socketpair: ") + strerror(errno));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's stdin becomes the socket end and its stdout goes to /dev/null. dup2 clears
        // close-on-exec on fd 0 only, so the other socket ends do not reach the child.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // -t takes the recipients from the To header, and -oi stops a line holding only a dot from
        // ending the input.
        const char* argv[] = {sendmail_.c_str(), "-t", "-oi", nullptr};
        pid_t pid = 0;
        int rc =
            posix_spawn(&pid, sendmail_.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent keeps only the writing end. Once sendmail exits, nothing holds the reading
        // side, so send reports an error instead of waiting.
        close(in[0]);
        if (rc != 0) {
            close(in[1]);
            return Fail(error, "cannot start " + sendmail_ + ": " + strerror(rc));
        }
        // A sendmail that stops reading must not hold the worker for ever,
        // nor kill the program with SIGPIPE.
        bool written = true;
        size_t off = 0;
        const time_t deadline = time(nullptr) + kTransferTimeoutS;
        while (off < message.size()) {
            pollfd p{in[1], POLLOUT, 0};
            // Waiting at most one second per round means the deadline and cancellation are checked
            // at least that often. POLLERR or POLLHUP still lets send run, so the failure shows up
            // as an error.
            if (poll(&p, 1, 1000) < 0 && errno != EINTR) break;
            if (time(nullptr) > deadline || NotifySendCancelled()) {
                written = false;
                break;
            }
            if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            // A partial write only advances off, and the loop continues with the rest.
            ssize_t w = send(in[1], message.data() + off, message.size() - off, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                written = false;
                break;
            }
            off += static_cast<size_t>(w);
        }
        // Closing the writing end gives sendmail end of input, after which it handles the message.
        close(in[1]);
        int status = 0;
        for (;;) {
            // Polled every 20 ms against the same deadline as the writing. On timeout or
            // cancellation the child is killed and reaped, so no zombie is left behind.
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0 && errno != EINTR)
                return Fail(error, std::string("waitpid: ") + strerror(errno));
            if (time(nullptr) > deadline || NotifySendCancelled()) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return Fail(error, sendmail_ + " did not finish within " +
                                       std::to_string(kTransferTimeoutS) + " s");
            }
            usleep(20000);
        }
        // Success needs exit status 0 and the whole message written. A write cut short still fails
        // even when sendmail exits 0, and that case is reported with status 0.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && written) return true;
        if (WIFSIGNALED(status))
            return Fail(error,
                        sendmail_ + " was ended by signal " + std::to_string(WTERMSIG(status)));
        // -1 stands for a status that neither exited normally nor came from a signal.
        return Fail(error, sendmail_ + " refused the message (exit status " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }

    NotifySettingsFn settings_;
    std::string sendmail_;
};

}  // namespace

// Refusals return an empty string, which Send treats as failure. Headers end in CRLF, and a blank
// line separates them from the body.
std::string ComposeMail(const Notification& n, const std::string& from, const std::string& to,
                        std::string* error) {
    const std::string subject = n.Subject();
    auto refuse = [&](const std::string& why) {
        if (error) *error = why;
        return std::string();
    };
    if (HasLineBreak(subject))
        return refuse("the subject holds a line break (from the job's name); not sent");
    if (HasLineBreak(from) || HasLineBreak(to))
        return refuse("a mail address holds a line break; not sent");
    if (std::string why = CheckMailAddresses(to); !why.empty()) return refuse(why);
    if (std::string why = CheckMailAddresses(from); !why.empty()) return refuse(why);
    std::string m;
    m += "From: " + from + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Subject: " + HeaderText(subject) + "\r\n";
    m += "Date: " + MailDate() + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: 8bit\r\n";
    m += "Auto-Submitted: auto-generated\r\n";
    m += "\r\n";
    // Line ends as the mail protocol has them; a lone CR in an output line
    // would otherwise end a line for some readers and not others.
    const std::string body = n.Body();
    // CR characters are dropped and each LF becomes CRLF, so "a\r\nb\rc" becomes "a\r\nbc".
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') continue;
        if (body[i] == '\n')
            m += "\r\n";
        else
            m += body[i];
    }
    // A body without a final line end gets one, so the message always ends in CRLF.
    if (m.size() < 2 || m.compare(m.size() - 2, 2, "\r\n") != 0) m += "\r\n";
    return m;
}

std::unique_ptr<INotifyTarget> MakeMailTarget(NotifySettingsFn settings, std::string sendmailPath) {
    return std::make_unique<MailTarget>(std::move(settings), std::move(sendmailPath));
}

}  // namespace zk40
