/*
 * Delivers a notification as an HTTP POST of its JSON document, using a curl library loaded when a
 * send happens, and signs the body with HMAC-SHA256 when the settings hold a webhook secret. Send
 * checks the address, loads curl, reads the settings afresh, sets up one transfer and counts only
 * a 2xx answer as delivered. Every failure comes back as false with its reason in *error, which
 * lets the queue try again later.
 */
#include "notify/WebhookTarget.h"

#include <sodium.h>

#include "notify/NotifyCurl.h"

namespace zk40 {

namespace {

// These bound how long one Send can block the queue's worker: up to 15 s to connect and 30 s for
// the whole transfer.
constexpr long kConnectTimeoutS = 15;
constexpr long kTransferTimeoutS = 30;

class WebhookTarget final : public INotifyTarget {
public:
    explicit WebhookTarget(NotifySettingsFn settings) : settings_(std::move(settings)) {}
    std::string Kind() const override { return "webhook"; }
    bool Send(const Notification& n, const std::string& to, std::string* error) override {
        auto fail = [error](const std::string& why) {
            if (error) *error = why;
            return false;
        };
        // The address is checked before curl is loaded, so a bad address fails without touching
        // the library.
        if (std::string why = CheckWebhookAddress(to); !why.empty()) return fail(why);
        std::string loadError;
        const CurlLib* lib = LoadNotifyCurl(&loadError);
        if (!lib) return fail(loadError);
        // Read on every send, so a secret changed after start is used for the next message.
        const NotifyTargets t = settings_();
        // Kept in a local for the whole send: CURLOPT_POSTFIELDS hands curl the pointer and does
        // not copy the data.
        const std::string body = n.Json();
        TCurlTransfer x(*lib);
        x.Set(CURLOPT_URL, to.c_str());
        // Only the web's own protocols, whatever the address says, and no
        // redirect: a POST that lands somewhere else is not the one set.
        x.Set(CURLOPT_PROTOCOLS_STR, "http,https");
        x.Set(CURLOPT_FOLLOWLOCATION, 0L);
        x.Set(CURLOPT_POST, 1L);
        x.Set(CURLOPT_POSTFIELDS, body.c_str());
        x.Set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        x.Append(x.headers, "Content-Type: application/json");
        x.Append(x.headers, std::string("X-Zk40-Event: ") + NotifyEventWord(n.Event));
        // The receiver can compute the same HMAC over the raw body it got and compare it with this
        // header.
        if (!t.WebhookSecret.empty())
            x.Append(x.headers, "X-Zk40-Signature: " + WebhookSignature(body, t.WebhookSecret));
        // No "Expect: 100-continue" round trip for a small body.
        x.Append(x.headers, "Expect:");
        x.Set(CURLOPT_HTTPHEADER, x.headers);
        x.Set(CURLOPT_USERAGENT, "Zarkell40");
        x.Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
        x.Set(CURLOPT_TIMEOUT, kTransferTimeoutS);
        // The answer's body is of no use; it is read and dropped.
        x.Set(
            CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        if (std::string why = x.Perform(); !why.empty()) return fail(why);
        long status = 0;
        // status stays 0 when no code can be read, and the range check below treats that as a
        // failure; 204 counts as delivered, while 301 fails because redirects are not followed.
        lib->easy_getinfo(x.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299)
            return fail("the webhook answered HTTP " + std::to_string(status));
        return true;
    }

private:
    NotifySettingsFn settings_;
};

}  // namespace

std::string WebhookSignature(const std::string& body, const std::string& secret) {
    // Gives an empty string when libsodium cannot be initialised.
    if (sodium_init() < 0) return {};
    crypto_auth_hmacsha256_state st;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()),
                                secret.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(body.data()),
                                  body.size());
    crypto_auth_hmacsha256_final(&st, mac);
    char hex[crypto_auth_hmacsha256_BYTES * 2 + 1];
    // Two hex digits per MAC byte plus the terminating NUL: 32 bytes become 64 characters in a
    // 65-byte buffer.
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return std::string("sha256=") + hex;
}

std::unique_ptr<INotifyTarget> MakeWebhookTarget(NotifySettingsFn settings) {
    return std::make_unique<WebhookTarget>(std::move(settings));
}

}  // namespace zk40
