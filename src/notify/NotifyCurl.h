#pragma once
// A blocking libcurl transfer on the notification queue's worker, through
// the program's libcurl table (update/CurlLib.h), which is loaded on first
// use, so a program that never sends a message never maps libcurl.
#include <curl/curl.h>

#include <string>

#include "update/CurlLib.h"

namespace zk40 {

// Loaded and initialised once; nullptr (and why in error) when libcurl
// cannot be had.
const CurlLib* LoadNotifyCurl(std::string* error = nullptr);

// One easy handle with its header and recipient lists, freed together.
class TCurlTransfer {
public:
    explicit TCurlTransfer(const CurlLib& lib) : lib_(lib), h_(lib.easy_init()) {}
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
    const CurlLib& lib_;
    CURL* h_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace zk40
