#pragma once
// The mail target. It reads the application's targets when it
// sends (through the function it is given; so does the webhook's), so a change made with `zk40
// notify set` or the window applies to the next message without a restart.
#include <functional>
#include <memory>
#include <string>

#include "jobs/Notify.h"
#include "notify/NotifyTarget.h"

namespace zk40 {

using NotifySettingsFn = std::function<NotifyTargets()>;

// "mail": SMTP through libcurl when SmtpHost is set, else the local
// sendmail program (sendmailPath, normally /usr/sbin/sendmail) when
// UseSendmail is on.
std::unique_ptr<INotifyTarget> MakeMailTarget(NotifySettingsFn settings,
                                              std::string sendmailPath = "/usr/sbin/sendmail");
// The whole message as sent (headers and body, CRLF line ends), or "" and
// why not in *error: a subject or address with a line break in it would
// let a job's name add headers of its own, and is refused.
std::string ComposeMail(const Notification& n, const std::string& from, const std::string& to,
                        std::string* error);

}  // namespace zk40
