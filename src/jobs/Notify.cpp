/*
 * Keeps a job's notification settings as values of its own key, and the program-wide notification
 * targets (mail server, addresses, webhook, rate) under a "Notify" subkey of a base key. Per-job
 * writes drop any value equal to its default, so a job key holds only what differs, while the
 * targets are all written, inside one store transaction when the key has a store. The when-bits
 * turn into comma-separated words and back, and the address checks feed NotifyTargets::Validate,
 * which returns the first problem as a sentence.
 */
#include "jobs/Notify.h"

#include <strings.h>

#include <sstream>

#include "store/Store.h"

namespace zk40 {

namespace {

// A value equal to def is deleted instead of stored; a value already absent counts as success, so
// writing defaults to a key that never had them succeeds.
long SetOrDrop(const TRegKey& key, const char* name, uint32_t value, uint32_t def) {
    if (value != def) return key.SetDword(name, value);
    long rc = key.DeleteValue(name);
    return rc == kRegNotFound ? kRegOk : rc;
}

// The text form: an empty string drops the value.
long SetOrDrop(const TRegKey& key, const char* name, const std::string& text) {
    if (!text.empty()) return key.SetString(name, text);
    long rc = key.DeleteValue(name);
    return rc == kRegNotFound ? kRegOk : rc;
}

// The order of this table is the order NotifyWhenWords lists the words in.
constexpr struct {
    uint32_t bit;
    const char* word;
} kWhenWords[] = {
    {kNotifyFailure, "failure"},
    {kNotifySuccess, "success"},
    {kNotifyRecovery, "recovery"},
};

}  // namespace

JobNotify ReadJobNotify(const TRegKey& jobKey) {
    JobNotify n;
    // Bits outside kNotifyAll are dropped on reading, as they are on writing.
    n.When = jobKey.GetDword("NotifyOn", 0) & kNotifyAll;
    n.MailTo = jobKey.GetString("NotifyMailTo");
    n.Webhook = jobKey.GetString("NotifyWebhook");
    n.Desktop = jobKey.GetDword("NotifyDesktop", kNotifyDesktopDefault);
    // Any stored number above kNotifyDesktopOff reads back as the default.
    if (n.Desktop > kNotifyDesktopOff) n.Desktop = kNotifyDesktopDefault;
    return n;
}

long WriteJobNotify(const TRegKey& jobKey, const JobNotify& n) {
    // Stops at the first failing write and returns its code; the values written before it stay
    // written.
    long rc = SetOrDrop(jobKey, "NotifyOn", n.When & kNotifyAll, 0);
    if (rc == kRegOk) rc = SetOrDrop(jobKey, "NotifyMailTo", n.MailTo);
    if (rc == kRegOk) rc = SetOrDrop(jobKey, "NotifyWebhook", n.Webhook);
    if (rc == kRegOk) rc = SetOrDrop(jobKey, "NotifyDesktop", n.Desktop, kNotifyDesktopDefault);
    return rc;
}

// For example, failure and recovery bits give "failure,recovery"; no known bit gives "never",
// which ParseNotifyWhen reads back as 0.
std::string NotifyWhenWords(uint32_t when) {
    std::string out;
    for (const auto& w : kWhenWords)
        if (when & w.bit) out += (out.empty() ? "" : ",") + std::string(w.word);
    return out.empty() ? "never" : out;
}

bool ParseNotifyWhen(const std::string& text, uint32_t* when) {
    uint32_t bits = 0;
    std::istringstream in(text);
    std::string word;
    bool any = false;
    // Only spaces are trimmed. An empty word (from ",," or a leading comma) or any unknown word
    // fails the whole parse and leaves *when untouched; "never" or "none" alone parse to 0.
    while (std::getline(in, word, ',')) {
        while (!word.empty() && word.front() == ' ') word.erase(word.begin());
        while (!word.empty() && word.back() == ' ') word.pop_back();
        any = true;
        if (strcasecmp(word.c_str(), "all") == 0) {
            bits |= kNotifyAll;
            continue;
        }
        if (strcasecmp(word.c_str(), "never") == 0 || strcasecmp(word.c_str(), "none") == 0)
            continue;
        bool known = false;
        for (const auto& w : kWhenWords)
            if (strcasecmp(word.c_str(), w.word) == 0) {
                bits |= w.bit;
                known = true;
            }
        if (!known) return false;
    }
    // Empty text yields no word at all and is refused.
    if (!any) return false;
    *when = bits;
    return true;
}

std::string CheckMailAddresses(const std::string& text) {
    std::istringstream in(text);
    std::string one;
    bool any = false;
    while (std::getline(in, one, ',')) {
        while (!one.empty() && one.front() == ' ') one.erase(one.begin());
        while (!one.empty() && one.back() == ' ') one.pop_back();
        const size_t at = one.find('@');
        // Exactly one '@', with something before and after it: "ops@host" passes, "@host" and
        // "a@b@c" fail.
        bool ok = at != std::string::npos && at > 0 && at + 1 < one.size() &&
                  one.find('@', at + 1) == std::string::npos;
        for (unsigned char c : one)
            if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == ';') ok = false;
        if (!ok) return "\"" + one + "\" is not a mail address (name@example.org).";
        any = true;
    }
    // Reached only when the text is empty, since a blank entry such as " " already fails as a bad
    // address.
    return any ? std::string() : "No mail address was given.";
}

std::string CheckWebhookAddress(const std::string& text) {
    size_t host = 0;
    if (text.rfind("https://", 0) == 0)
        host = 8;
    else if (text.rfind("http://", 0) == 0)
        host = 7;
    bool ok = host && host < text.size() && text[host] != '/';
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f) ok = false;
    return ok ? std::string()
              : "\"" + text + "\" is not a webhook address (http:// or https:// and a host).";
}

// Empty address fields are skipped; only filled ones are checked, in this order.
std::string NotifyTargets::Validate() const {
    if (!MailTo.empty()) {
        std::string why = CheckMailAddresses(MailTo);
        if (!why.empty()) return why;
    }
    if (!MailFrom.empty()) {
        std::string why = CheckMailAddresses(MailFrom);
        if (!why.empty()) return why;
        // Checked after the address syntax, so a bad entry is named before the count is refused.
        if (MailFrom.find(',') != std::string::npos) return "Mail is sent from one address.";
    }
    if (!Webhook.empty()) {
        std::string why = CheckWebhookAddress(Webhook);
        if (!why.empty()) return why;
    }
    if (SmtpSecurity > kSmtpTls) return "The mail server's security must be none, STARTTLS or TLS.";
    if (SmtpPort > 65535) return "The mail server's port must be 1 to 65535.";
    if (SmtpHost.find_first_of(" \t\r\n/") != std::string::npos)
        return "\"" + SmtpHost + "\" is not a host name.";
    return {};
}

// Port 0 picks the usual port for the security mode.
uint32_t NotifyTargets::EffectiveSmtpPort() const {
    if (SmtpPort) return SmtpPort;
    return SmtpSecurity == kSmtpTls ? 465 : SmtpSecurity == kSmtpStartTls ? 587 : 25;
}

NotifyTargets LoadNotifyTargets(const TRegKey& base) {
    NotifyTargets t;
    TRegKey key(base, "Notify", false);
    // Without a usable Notify key every field keeps its struct default.
    if (!key.IsValid()) return t;
    t.Desktop = key.GetDword("Desktop", 0) != 0;
    t.SmtpHost = key.GetString("SmtpHost");
    t.SmtpPort = key.GetDword("SmtpPort", 0);
    t.SmtpSecurity = key.GetDword("SmtpSecurity", kSmtpStartTls);
    if (t.SmtpSecurity > kSmtpTls) t.SmtpSecurity = kSmtpStartTls;
    t.SmtpUser = key.GetString("SmtpUser");
    t.SmtpPassword = key.GetString("SmtpPassword");
    t.UseSendmail = key.GetDword("UseSendmail", 0) != 0;
    t.MailFrom = key.GetString("MailFrom");
    t.MailTo = key.GetString("MailTo");
    t.Webhook = key.GetString("Webhook");
    t.WebhookSecret = key.GetString("WebhookSecret");
    t.RateMinutes = key.GetDword("RateMinutes", NotifyTargets::kDefaultRateMinutes);
    t.NewJobWhen = key.GetDword("NewJobWhen", kNotifyFailure) & kNotifyAll;
    return t;
}

long SaveNotifyTargets(const TRegKey& base, const NotifyTargets& t) {
    long rc = kRegOk;
    // Sets rc to the failing code and returns false, which ends the writes and, inside a
    // transaction, makes it fail.
    auto work = [&] {
        TRegKey key(base, "Notify");
        if (!key.IsValid()) {
            rc = kRegStoreError;
            return false;
        }
        // Unlike the per-job values, every value is written, defaults included.
        for (auto [name, value] : {std::pair<const char*, uint32_t>{"Desktop", t.Desktop},
                                   {"SmtpPort", t.SmtpPort},
                                   {"SmtpSecurity", t.SmtpSecurity},
                                   {"UseSendmail", t.UseSendmail},
                                   {"RateMinutes", t.RateMinutes},
                                   {"NewJobWhen", t.NewJobWhen}})
            if ((rc = key.SetDword(name, value)) != kRegOk) return false;
        for (auto [name, text] : {std::pair<const char*, const std::string*>{"SmtpHost", &t.SmtpHost},
                                  {"SmtpUser", &t.SmtpUser},
                                  {"SmtpPassword", &t.SmtpPassword},
                                  {"MailFrom", &t.MailFrom},
                                  {"MailTo", &t.MailTo},
                                  {"Webhook", &t.Webhook},
                                  {"WebhookSecret", &t.WebhookSecret}})
            if ((rc = key.SetString(name, *text)) != kRegOk) return false;
        return true;
    };
    if (TStore* store = base.Store()) {
        // A transaction that fails with no write failing, for example at commit, is reported as
        // kRegStoreError.
        if (!store->Transaction(work) && rc == kRegOk) rc = kRegStoreError;
    } else {
        // With no store the writes go straight to the key, and the ones before a failure stay
        // written.
        work();
    }
    return rc;
}

}  // namespace zk40
