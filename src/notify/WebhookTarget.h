#pragma once
#include <memory>
#include <string>

#include "notify/MailTarget.h"

namespace zk40 {

// "webhook": an HTTP POST of Notification::Json() to `to`, signed with
// WebhookSecret when one is set (X-Zk40-Signature).
std::unique_ptr<INotifyTarget> MakeWebhookTarget(NotifySettingsFn settings);

// "sha256=" and the hex HMAC-SHA256 of body under secret.
std::string WebhookSignature(const std::string& body, const std::string& secret);

}  // namespace zk40
