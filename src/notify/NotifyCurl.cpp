#include "notify/NotifyCurl.h"

#include <mutex>

#include "notify/NotifyTarget.h"
#include "support/LazyLib.h"

namespace zk40 {

namespace {

bool Fill(void* h, NotifyCurlLib* t, std::string* missing) {
    bool ok = true;
#define ZK40_CURL(field) ok = LazySymbol(h, "curl_" #field, &t->field, missing) && ok
    ZK40_CURL(global_init);
    ZK40_CURL(easy_init);
    ZK40_CURL(easy_setopt);
    ZK40_CURL(easy_perform);
    ZK40_CURL(easy_getinfo);
    ZK40_CURL(easy_cleanup);
    ZK40_CURL(easy_strerror);
    ZK40_CURL(slist_append);
    ZK40_CURL(slist_free_all);
#undef ZK40_CURL
    return ok;
}

}  // namespace

const NotifyCurlLib* LoadNotifyCurl(std::string* error) {
    static TLazyLib<NotifyCurlLib> lib("libcurl.so.4", &Fill);
    const NotifyCurlLib* t = lib.Get(error);
    if (!t) return nullptr;
    static std::once_flag once;
    static bool ok = false;
    // Repeated global initialisation is counted by libcurl, so the update's
    // own does no harm.
    std::call_once(once, [t] { ok = t->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!ok) {
        if (error) *error = "libcurl could not be initialised";
        return nullptr;
    }
    return t;
}

TCurlTransfer::~TCurlTransfer() {
    if (headers) lib_.slist_free_all(headers);
    if (recipients) lib_.slist_free_all(recipients);
    if (h_) lib_.easy_cleanup(h_);
}

curl_slist* TCurlTransfer::Append(curl_slist*& list, const std::string& line) {
    if (curl_slist* l = lib_.slist_append(list, line.c_str())) list = l;
    return list;
}

std::string TCurlTransfer::Perform() {
    if (!h_) return "libcurl could not make a transfer";
    Set(CURLOPT_ERRORBUFFER, errbuf_);
    // Worker threads: no signals for time-outs of name look-ups.
    Set(CURLOPT_NOSIGNAL, 1L);
    // Called about once a second while a transfer waits, too.
    Set(CURLOPT_NOPROGRESS, 0L);
    Set(
        CURLOPT_XFERINFOFUNCTION, +[](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
            return NotifySendCancelled() ? 1 : 0;
        });
    const CURLcode rc = lib_.easy_perform(h_);
    if (rc == CURLE_OK) return {};
    std::string why = lib_.easy_strerror(rc);
    if (errbuf_[0] && why != errbuf_) why += std::string(": ") + errbuf_;
    return why;
}

}  // namespace zk40
