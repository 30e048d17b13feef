#pragma once
// Who is told when a job's run ends, and when. Two halves:
//
// - A job's own choice (JobNotify): on which results it wants a message,
//   and where it sends them when not to the application's defaults. Kept
//   as values of the job's key and read only when needed (a run's end, an
//   editor), so a job at rest holds none of it in memory.
// - The application's targets (NotifyTargets, under base\Notify): the
//   desktop, mail (an SMTP server or the local sendmail program) and a
//   webhook, plus the rate limit per job.
//
// Nothing here sends anything; see the notification queue for that.
#include <cstdint>
#include <string>

namespace zk40 {

class TRegKey;

// Bits of JobNotify::When.
enum : uint32_t {
    kNotifyFailure = 1u,   // the run's final result (after its retries) is a failure
    kNotifySuccess = 2u,   // every successful run
    kNotifyRecovery = 4u,  // the first success after a failure
    kNotifyAll = kNotifyFailure | kNotifySuccess | kNotifyRecovery,
};

// JobNotify::Desktop: whether this job uses the desktop target.
enum : uint32_t {
    kNotifyDesktopDefault = 0,  // as base\Notify says
    kNotifyDesktopOn = 1,
    kNotifyDesktopOff = 2,
};

struct JobNotify {
    uint32_t When = 0;       // "NotifyOn": kNotify* bits; 0 = never
    std::string MailTo;      // "NotifyMailTo": "" = the default recipients
    std::string Webhook;     // "NotifyWebhook": "" = the default address
    uint32_t Desktop = kNotifyDesktopDefault;  // "NotifyDesktop"

    bool operator==(const JobNotify&) const = default;
};

// Reads the job's choice; absent values read as the defaults above, which
// is what every job made by an older build has.
JobNotify ReadJobNotify(const TRegKey& jobKey);
// Writes it, leaving no value for a default (so stores stay as older
// builds wrote them unless notifications are used). kRegOk or the store's
// error code.
long WriteJobNotify(const TRegKey& jobKey, const JobNotify& n);

// "failure,recovery" and back; "" / "never" for none. ParseNotifyWhen
// takes "failure", "success", "recovery", "all", "never"/"none", comma
// separated, any case; false for anything else.
std::string NotifyWhenWords(uint32_t when);
bool ParseNotifyWhen(const std::string& text, uint32_t* when);

// "" when text is a comma-separated list of one or more mail addresses
// (local@domain, no blanks or controls), else why not. The same for a
// webhook address: http:// or https:// with a host.
std::string CheckMailAddresses(const std::string& text);
std::string CheckWebhookAddress(const std::string& text);

// SMTP connection security.
enum : uint32_t {
    kSmtpPlain = 0,     // no encryption (a local relay)
    kSmtpStartTls = 1,  // STARTTLS on a plain connection, required
    kSmtpTls = 2,       // TLS from the first byte (smtps)
};

struct NotifyTargets {
    bool Desktop = false;     // "Desktop"
    // Mail: through SMTP when SmtpHost is set, else through the local
    // sendmail program when UseSendmail is on.
    std::string SmtpHost;     // "SmtpHost"
    uint32_t SmtpPort = 0;    // "SmtpPort"; 0 = the usual port of the security
    uint32_t SmtpSecurity = kSmtpStartTls;  // "SmtpSecurity"
    std::string SmtpUser;     // "SmtpUser"
    std::string SmtpPassword; // "SmtpPassword"
    bool UseSendmail = false; // "UseSendmail"
    std::string MailFrom;     // "MailFrom"
    std::string MailTo;       // "MailTo": the default recipients, comma separated
    std::string Webhook;      // "Webhook": the default address (http or https)
    std::string WebhookSecret;  // "WebhookSecret": signs each POST when set
    uint32_t RateMinutes = kDefaultRateMinutes;  // "RateMinutes": one message per job per this
    // What a new job is given: failures, when any default target is set.
    uint32_t NewJobWhen = kNotifyFailure;  // "NewJobWhen"

    static constexpr uint32_t kDefaultRateMinutes = 10;

    bool MailConfigured() const { return !MailTo.empty() && (!SmtpHost.empty() || UseSendmail); }
    // Whether a new job gets NewJobWhen: some target reaches someone
    // without a per-job address.
    bool AnyDefaultTarget() const { return Desktop || MailConfigured() || !Webhook.empty(); }
    // The port used: SmtpPort, else 465 for TLS, 587 for STARTTLS, 25 plain.
    uint32_t EffectiveSmtpPort() const;

    // "" when the targets can be saved, else a sentence saying what is wrong.
    std::string Validate() const;

    bool operator==(const NotifyTargets&) const = default;
};

// base\Notify. Load gives the defaults above for absent values; Save
// writes every value in one commit. Save returns kRegOk or the store's code.
NotifyTargets LoadNotifyTargets(const TRegKey& base);
long SaveNotifyTargets(const TRegKey& base, const NotifyTargets& t);

}  // namespace zk40
