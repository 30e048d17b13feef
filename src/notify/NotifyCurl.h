#pragma once
// The few libcurl calls a notification needs (a blocking transfer on the
// queue's worker), loaded on first use like the update's (see
// support/LazyLib.h), so a program that never sends a message never maps
// libcurl.
#include <curl/curl.h>

#include <string>

namespace zk40 {

struct NotifyCurlLib {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// Loaded and initialised once; nullptr (and why in error) when libcurl
// cannot be had.
const NotifyCurlLib* LoadNotifyCurl(std::string* error = nullptr);

// One easy handle with its header and recipient lists, freed together.
class TCurlTransfer {
public:
    explicit TCurlTransfer(const NotifyCurlLib& lib) : lib_(lib), h_(lib.easy_init()) {}
    ~TCurlTransfer();
    TCurlTransfer(const TCurlTransfer&) = delete;
    TCurlTransfer& operator=(const TCurlTransfer&) = delete;
    CURL* get() const { return h_; }
    template <typename T>
    void Set(CURLoption o, T v) {
        lib_.easy_setopt(h_, o, v);
    }
    // Appends to a list kept for the transfer's life; returns the list.
    curl_slist* Append(curl_slist*& list, const std::string& line);
    // Runs it; "" when it went through, else libcurl's reason (with its
    // detail when it gave one).
    std::string Perform();
    curl_slist *headers = nullptr, *recipients = nullptr;

private:
    const NotifyCurlLib& lib_;
    CURL* h_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace zk40
