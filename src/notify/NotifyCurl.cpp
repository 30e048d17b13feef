#include "notify/NotifyCurl.h"

#include <mutex>

#include "notify/NotifyTarget.h"

namespace zk40 {

const CurlLib* LoadNotifyCurl(std::string* error) {
    const CurlLib* t = LoadCurl(error);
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
