/*
 * Implements "zk40 notify", which shows, changes and tests where messages about job results go,
 * along with helpers that add a job's notify defaults and describe its settings. NotifyCommand
 * dispatches to show, set or test. Each misuse throws Usage, which NotifyCommand catches and turns
 * into exit status 2, while failures at run time return 1. Set loads the stored targets, applies
 * only the options given, validates the whole result and saves it once, so a rejected option
 * leaves the store unchanged. Test makes one try per target in use, sending a test Notification
 * through mail and webhook and only reporting the desktop one.
 */
#include "zk40_notify.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "jobs/Job.h"
#include "jobs/JobSettings.h"
#include "jobs/Notify.h"
#include "notify/MailTarget.h"
#include "notify/NotifyQueue.h"
#include "notify/WebhookTarget.h"
#include "support/ShownText.h"

namespace zk40::cli {

const char kNotifyHelp[] =
    "Usage: zk40 notify show\n"
    "       zk40 notify set [options]\n"
    "       zk40 notify test [NAME]\n"
    "Where messages about jobs' results go. A job says when it wants one\n"
    "(zk40 add/edit NAME --notify failure,recovery); these are the targets.\n"
    "show   the targets, the rate limit and the messages waiting to be sent\n"
    "set    changes only the options given:\n"
    "  --desktop on|off        a desktop notification (the window's session)\n"
    "  --smtp HOST[:PORT]      mail through this SMTP server (none: no server)\n"
    "  --security plain|starttls|tls\n"
    "                          the server's encryption (default starttls;\n"
    "                          ports 25, 587 and 465 unless given)\n"
    "  --user NAME             log in to the server as NAME (none: no login)\n"
    "  --password-file FILE    the password, the first line of FILE (- for\n"
    "                          standard input); asked for when --user is given\n"
    "                          on a terminal without it\n"
    "  --sendmail on|off       without an SMTP server, mail through the local\n"
    "                          /usr/sbin/sendmail\n"
    "  --from ADDRESS          the sender (default: you at this host)\n"
    "  --to ADDRESS,...        the default recipients (none: no default)\n"
    "  --webhook URL           POST a JSON document to this http(s) address\n"
    "                          (none: no default)\n"
    "  --secret-file FILE      sign each POST with the key on FILE's first line\n"
    "                          (X-Zk40-Signature: sha256=HMAC; none: unsigned)\n"
    "  --rate MINUTES          at most one message per job per MINUTES (0: no\n"
    "                          limit); held-back ones are counted in the next\n"
    "  --new-jobs WHEN         what new jobs ask for while a default target is\n"
    "                          set: failure, success, recovery, all or never\n"
    "test   sends a test message through each target now (with NAME, the\n"
    "       targets that job uses) and says for each whether it was delivered;\n"
    "       exit status 1 when one was not\n"
    "The password and the secret are kept in the store, which only you can\n"
    "read; show never prints them.\n";

const char kJobNotifyHelp[] =
    "Messages (see zk40 notify):\n"
    "  --notify WHEN        failure, success, recovery (the first success after a\n"
    "                       failure), all or never, comma separated; a failure is\n"
    "                       the result after the job's retries\n"
    "  --mail-to ADDRESS,...  this job's recipients (default: the default ones)\n"
    "  --webhook URL        this job's webhook (default: the default one)\n"
    "  --desktop on|off|default\n";

namespace {

// Thrown for any misuse of the command line; NotifyCommand prints its text with a pointer to the
// help and returns 2.
struct Usage {
    std::string text;
};

// Strips only trailing line ends, so "secret\r\n" becomes "secret" while spaces stay part of the
// value.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The first line of a file (or of standard input for "-"). Says so when
// others may read a file that holds a secret.
bool ReadSecret(const std::string& file, const char* what, std::string* out, std::string* error) {
    std::string line;
    // For "-", only the first line of standard input is read, and no permission warning applies.
    if (file == "-") {
        std::getline(std::cin, line);
    } else {
        std::ifstream in(file);
        if (!in) {
            *error =
                "cannot read the " + std::string(what) + " file " + file + ": " + strerror(errno);
            return false;
        }
        std::getline(in, line);
        struct stat st {};
        // 077 tests the group and other permission bits: a file with mode 0640 warns, while 0600
        // does not. The warning does not stop the read.
        if (stat(file.c_str(), &st) == 0 && (st.st_mode & 077))
            fprintf(stderr,
                    "zk40: warning: %s can be read by others; keep it to yourself (chmod 600)\n",
                    file.c_str());
    }
    *out = Trimmed(line);
    // A first line that is empty after trimming fails, so a blank file never sets an empty
    // password or key.
    if (out->empty()) {
        *error =
            "the " + std::string(what) + " file " + file + " has no " + what + " on its first line";
        return false;
    }
    return true;
}

bool PromptPassword(std::string* out) {
    // Without a terminal there is nothing to ask on; the caller turns false into a usage error.
    if (!isatty(STDIN_FILENO)) return false;
    fprintf(stderr, "SMTP password: ");
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Echo is off while the password is typed, and the saved settings are put back afterwards;
    // TCSAFLUSH drops any input still pending at each change.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line;
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The typed newline was not echoed, so one is printed to end the prompt line.
    fprintf(stderr, "\n");
    *out = Trimmed(line);
    return true;
}

bool OnOff(const std::string& option, const std::string& v) {
    if (v == "on") return true;
    if (v == "off") return false;
    // Anything but exactly "on" or "off", "ON" or "yes" included, is a usage error.
    throw Usage{"--" + option + " takes on or off, not \"" + v + "\""};
}

const char* SecurityWord(uint32_t s) {
    // Any value other than plain or tls is shown as starttls.
    return s == kSmtpPlain ? "plain" : s == kSmtpTls ? "tls" : "starttls";
}

// Each word must be --name VALUE or --name=VALUE with a name from the list, and a repeated option
// keeps its last value. Example: {"--rate=5", "--to", "a@b"} gives rate=5 and to=a@b.
std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& words,
                                                std::initializer_list<const char*> names) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i], value;
        if (w.rfind("--", 0) != 0) throw Usage{"unexpected \"" + w + "\""};
        w = w.substr(2);
        bool inlineValue = false;
        // An inline value may be empty: "--to=" yields an empty string, which Set's none() treats
        // like "none".
        if (size_t eq = w.find('='); eq != std::string::npos) {
            value = w.substr(eq + 1);
            w = w.substr(0, eq);
            inlineValue = true;
        }
        bool known = false;
        for (const char* n : names) known = known || w == n;
        if (!known) throw Usage{"unknown option --" + w};
        if (!inlineValue) {
            // An option at the end of the words has no value to take.
            if (i + 1 >= words.size()) throw Usage{"--" + w + " needs a value"};
            value = words[++i];
        }
        out[w] = value;
    }
    return out;
}

void Show(TAppStore& app) {
    const NotifyTargets t = LoadNotifyTargets(app.base);
    printf("Desktop:         %s\n", t.Desktop ? "on" : "off");
    // The SMTP line is shown whenever a host is set, whatever the sendmail setting; the password
    // itself is never printed, only whether one is set.
    if (!t.SmtpHost.empty()) {
        printf("Mail:            SMTP %s:%u (%s)%s\n", ShownText(t.SmtpHost).c_str(),
               t.EffectiveSmtpPort(), SecurityWord(t.SmtpSecurity),
               t.SmtpUser.empty() ? ""
                                  : (", as " + ShownText(t.SmtpUser) +
                                     (t.SmtpPassword.empty() ? ", no password" : ", password set"))
                                        .c_str());
    } else if (t.UseSendmail) {
        printf("Mail:            through /usr/sbin/sendmail\n");
    } else {
        printf("Mail:            off (no SMTP server, sendmail off)\n");
    }
    printf("  From:          %s\n",
           t.MailFrom.empty() ? "(you at this host)" : ShownText(t.MailFrom).c_str());
    printf("  To:            %s\n", t.MailTo.empty() ? "(none)" : ShownText(t.MailTo).c_str());
    printf("Webhook:         %s%s\n", t.Webhook.empty() ? "(none)" : ShownText(t.Webhook).c_str(),
           t.Webhook.empty()         ? ""
           : t.WebhookSecret.empty() ? ", unsigned"
                                     : ", signed");
    if (t.RateMinutes)
        printf("Rate limit:      one message per job per %u min\n", t.RateMinutes);
    else
        printf("Rate limit:      none\n");
    // New jobs get a default only while some default target exists, so without one this reads
    // never, whatever NewJobWhen holds.
    printf("New jobs:        %s\n", t.AnyDefaultTarget() ? NotifyWhenWords(t.NewJobWhen).c_str()
                                                         : "never (no default target is set)");
    // Without an open store the waiting messages cannot be listed, and that part is left out.
    if (!app.Store()) return;
    const std::vector<NotifyDelivery> waiting = StoredDeliveries(*app.Store());
    printf("Waiting:         %zu message%s\n", waiting.size(), waiting.size() == 1 ? "" : "s");
    // Each waiting delivery shows its subject, its target, the recipient if any, the number of
    // tries ("1 try", "2 tries") and its last error.
    for (const NotifyDelivery& d : waiting)
        printf("  %s by %s%s: %u tr%s%s%s\n", ShownText(d.Message.Subject()).c_str(),
               d.Target.c_str(), d.To.empty() ? "" : (" to " + ShownText(d.To)).c_str(), d.Tries,
               d.Tries == 1 ? "y" : "ies",
               d.LastError.empty() ? "" : ", last: ", ShownText(d.LastError).c_str());
}

int Set(TAppStore& app, const std::vector<std::string>& words) {
    if (words.empty()) throw Usage{"notify set needs at least one option (see zk40 notify --help)"};
    auto o =
        ParseOptions(words, {"desktop", "smtp", "security", "user", "password-file", "sendmail",
                             "from", "to", "webhook", "secret-file", "rate", "new-jobs"});
    NotifyTargets t = LoadNotifyTargets(app.base);
    // Empty or "none" clears a text setting.
    auto none = [](const std::string& v) { return v.empty() || v == "none"; };
    if (o.count("desktop")) t.Desktop = OnOff("desktop", o["desktop"]);
    if (o.count("smtp")) {
        std::string v = o["smtp"];
        // Any --smtp value resets the port to 0, so "--smtp host" after "--smtp host:2525" drops
        // the earlier port.
        t.SmtpPort = 0;
        if (none(v)) {
            t.SmtpHost.clear();
        } else {
            // HOST:PORT; an IPv6 address goes in brackets.
            size_t colon = v.rfind(':');
            const bool bracketed = !v.empty() && v.front() == '[';
            // A colon separates a port only when it is the sole colon or, for a bracketed host,
            // comes right after the closing bracket. So "mail:2525" gives port 2525, "[::1]:25"
            // gives host ::1 and port 25, and a bare "::1" is taken whole as the host.
            if (colon != std::string::npos &&
                (bracketed ? v[colon - 1] == ']' : v.find(':') == colon)) {
                char* end = nullptr;
                unsigned long port = strtoul(v.c_str() + colon + 1, &end, 10);
                // The whole rest must be digits from 1 to 65535: "host:25x", "host:" and "host:0"
                // are rejected.
                if (*end || port == 0 || port > 65535)
                    throw Usage{"--smtp takes HOST or HOST:PORT (port 1 to 65535), not \"" + v +
                                "\""};
                t.SmtpPort = static_cast<uint32_t>(port);
                v = v.substr(0, colon);
            }
            // Brackets are removed only when they enclose something, so "[::1]" becomes ::1.
            if (bracketed && v.size() > 2 && v.back() == ']') v = v.substr(1, v.size() - 2);
            if (v.empty()) throw Usage{"--smtp needs a host name"};
            t.SmtpHost = v;
        }
    }
    if (o.count("security")) {
        const std::string v = o["security"];
        // "none" is accepted as another word for plain.
        if (v == "plain" || v == "none")
            t.SmtpSecurity = kSmtpPlain;
        else if (v == "starttls")
            t.SmtpSecurity = kSmtpStartTls;
        else if (v == "tls")
            t.SmtpSecurity = kSmtpTls;
        else
            throw Usage{"--security takes plain, starttls or tls, not \"" + v + "\""};
    }
    if (o.count("user")) {
        t.SmtpUser = none(o["user"]) ? std::string() : o["user"];
        // Clearing the user also drops a stored password, so none is kept without a login.
        if (t.SmtpUser.empty()) t.SmtpPassword.clear();
    }
    std::string error;
    // A password file wins over prompting; naming a user without one asks on the terminal, while
    // clearing the user never asks.
    if (o.count("password-file")) {
        if (!ReadSecret(o["password-file"], "password", &t.SmtpPassword, &error)) {
            fprintf(stderr, "zk40: %s\n", error.c_str());
            return 1;
        }
    } else if (o.count("user") && !t.SmtpUser.empty()) {
        if (!PromptPassword(&t.SmtpPassword))
            throw Usage{"--user needs --password-file FILE (or a terminal to ask on)"};
    }
    if (o.count("sendmail")) t.UseSendmail = OnOff("sendmail", o["sendmail"]);
    if (o.count("from")) t.MailFrom = none(o["from"]) ? std::string() : o["from"];
    if (o.count("to")) t.MailTo = none(o["to"]) ? std::string() : o["to"];
    if (o.count("webhook")) t.Webhook = none(o["webhook"]) ? std::string() : o["webhook"];
    // "none" removes the key, so POSTs go out unsigned.
    if (o.count("secret-file")) {
        if (none(o["secret-file"]))
            t.WebhookSecret.clear();
        else if (!ReadSecret(o["secret-file"], "secret", &t.WebhookSecret, &error)) {
            fprintf(stderr, "zk40: %s\n", error.c_str());
            return 1;
        }
    }
    if (o.count("rate")) {
        char* end = nullptr;
        const std::string v = o["rate"];
        unsigned long m = strtoul(v.c_str(), &end, 10);
        // The value must be all digits from 0 to 10080; a leading minus is checked apart because
        // strtoul would accept it and wrap it into a large number.
        if (v.empty() || *end || v[0] == '-' || m > 10080)
            throw Usage{"--rate takes minutes from 0 to 10080, not \"" + v + "\""};
        t.RateMinutes = static_cast<uint32_t>(m);
    }
    // ParseNotifyWhen writes straight into the loaded settings; a false result throws before
    // anything is saved.
    if (o.count("new-jobs") && !ParseNotifyWhen(o["new-jobs"], &t.NewJobWhen))
        throw Usage{"--new-jobs takes failure, success, recovery, all or never, not \"" +
                    o["new-jobs"] + "\""};
    // Validation looks at the combined settings, not at single options; on failure nothing has
    // been written yet.
    if (std::string why = t.Validate(); !why.empty()) {
        fprintf(stderr, "zk40: %s Nothing was changed.\n", ShownText(why).c_str());
        return 1;
    }
    if (SaveNotifyTargets(app.base, t) != kRegOk) {
        // The store's own write problem, when it reports one, is added to the message.
        std::string problem = app.Store() ? app.Store()->WriteProblem() : "";
        fprintf(stderr, "zk40: the settings could not be saved%s\n",
                problem.empty() ? "" : (": " + problem).c_str());
        return 1;
    }
    // Only a warning: the settings are already saved.
    if (t.UseSendmail && t.SmtpHost.empty() && access("/usr/sbin/sendmail", X_OK) != 0)
        fprintf(stderr, "zk40: warning: /usr/sbin/sendmail is not installed here\n");
    printf("Saved; a running Zarkell'40 uses it for its next message.\n");
    Show(app);
    return 0;
}

int Test(TAppStore& app, const std::vector<std::string>& words) {
    // With no name the test uses the default targets and an empty Notification.
    if (words.size() > 1) throw Usage{"notify test takes at most one job name"};
    const NotifyTargets t = LoadNotifyTargets(app.base);
    JobNotify job;
    Notification n;
    if (!words.empty()) {
        bool found = false;
        std::vector<std::string> keys;
        // The job is found by scanning every job key for a matching Name; the first match wins,
        // and its key name is read as hexadecimal for the job id.
        if (app.Store()) app.Store()->ListSubKeys(app.jobs.Id(), &keys);
        for (const std::string& k : keys) {
            TRegKey key(app.jobs, k, false);
            if (key.GetString("Name") != words[0]) continue;
            job = ReadJobNotify(key);
            n.JobId = static_cast<uint32_t>(strtoul(k.c_str(), nullptr, 16));
            found = true;
            break;
        }
        if (!found) {
            fprintf(stderr, "zk40: no job is named \"%s\"\n", ShownText(words[0]).c_str());
            return 1;
        }
        n.JobName = words[0];
    }
    // The targets read their settings through this callback; capturing t by value makes them use
    // the settings just loaded.
    NotifySettingsFn settings = [t] { return t; };
    struct Try {
        std::unique_ptr<INotifyTarget> target;
        std::string to;
        std::string skipped;
    };
    std::vector<Try> tries;
    // A job's own desktop choice overrides the global switch; only kNotifyDesktopDefault defers to
    // it.
    const bool desktop =
        job.Desktop == kNotifyDesktopOn || (job.Desktop == kNotifyDesktopDefault && t.Desktop);
    // A bubble belongs to the session of the window, which zk40 may not
    // share (a service, a shell over ssh); the running program shows it.
    if (desktop) tries.push_back({nullptr, "", "not tried from here; the running program shows it"});
    // The job's recipients and webhook replace the defaults when set; they are not added to them.
    const std::string mailTo = job.MailTo.empty() ? t.MailTo : job.MailTo;
    if (!mailTo.empty()) {
        // Mail with no way to send is kept as a skipped try, so it is reported and makes the exit
        // status 1.
        if (t.SmtpHost.empty() && !t.UseSendmail)
            tries.push_back({nullptr, mailTo, "no SMTP server is set and sendmail is off"});
        else
            tries.push_back({MakeMailTarget(settings), mailTo, ""});
    }
    const std::string hook = job.Webhook.empty() ? t.Webhook : job.Webhook;
    if (!hook.empty()) tries.push_back({MakeWebhookTarget(settings), hook, ""});
    if (tries.empty()) {
        fprintf(stderr, "zk40: no target is set: see zk40 notify set --help\n");
        return 1;
    }
    bool allOk = true;
    for (Try& x : tries) {
        // A try without a target is desktop when it has no recipient and mail otherwise, since
        // only those two are ever added without one.
        const std::string kind = x.target ? x.target->Kind() : (x.to.empty() ? "desktop" : "mail");
        const std::string what = kind + (x.to.empty() ? "" : " to " + ShownText(x.to));
        if (!x.target) {
            printf("%s: %s\n", what.c_str(), x.skipped.c_str());
            // A skipped desktop try does not count as a failure; a skipped mail try does.
            if (kind != "desktop") allOk = false;
            continue;
        }
        std::string error;
        if (x.target->Send(n, x.to, &error)) {
            printf("%s: delivered\n", what.c_str());
        } else {
            printf("%s: FAILED: %s\n", what.c_str(), ShownText(error).c_str());
            allOk = false;
        }
    }
    return allOk ? 0 : 1;
}

}  // namespace

int NotifyCommand(TAppStore& app, const std::vector<std::string>& words) {
    try {
        if (words.empty()) throw Usage{"notify takes show, set or test"};
        // rest holds the words after the subcommand, which each handler checks itself.
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (words[0] == "show") {
            if (!rest.empty()) throw Usage{"notify show takes no arguments"};
            Show(app);
            return 0;
        }
        if (words[0] == "set") return Set(app, rest);
        if (words[0] == "test") return Test(app, rest);
        throw Usage{"notify takes show, set or test, not \"" + words[0] + "\""};
    } catch (const Usage& u) {
        fprintf(stderr, "zk40: %s\nTry 'zk40 notify --help' for more information.\n",
                ShownText(u.text).c_str());
        return 2;
    }
}

void AddNewJobNotifyDefault(TAppStore& app, ScheduleInput& input) {
    // An explicit --notify always wins over the default.
    if (input.Has("notify")) return;
    const NotifyTargets t = LoadNotifyTargets(app.base);
    // A zero NewJobWhen, like the lack of any default target, adds no option.
    if (t.AnyDefaultTarget() && t.NewJobWhen)
        input.options["notify"] = NotifyWhenWords(t.NewJobWhen);
}

std::string JobNotifyText(const JobNotify& n) {
    // A zero When reads as never, and the other parts are not shown.
    if (!n.When) return "never";
    std::string out = "on " + NotifyWhenWords(n.When);
    out += "; mail to " +
           (n.MailTo.empty() ? std::string("the default recipients") : ShownText(n.MailTo));
    out +=
        "; webhook " + (n.Webhook.empty() ? std::string("the default one") : ShownText(n.Webhook));
    // Any desktop value but on or off, such as the default one, reads "as set".
    out += std::string("; desktop ") + (n.Desktop == kNotifyDesktopOn    ? "on"
                                        : n.Desktop == kNotifyDesktopOff ? "off"
                                                                         : "as set");
    return out;
}

void PrintRunNotes(TAppStore& app, int64_t runId) {
    if (!app.Store()) return;
    for (const std::string& note : RunNotes(*app.Store(), runId))
        printf("  note: %s\n", ShownText(note).c_str());
}

}  // namespace zk40::cli
