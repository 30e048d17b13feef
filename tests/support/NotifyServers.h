#pragma once
// The SMTP and HTTP servers of the notification tests (notify_server.py,
// the real aiosmtpd and Python's HTTP server) on 127.0.0.1, as a child
// process. Stop and Start again on the same ports is a server that was down
// and came back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "TestHttpServer.h"

namespace zk40test {

class NotifyServers {
public:
    NotifyServers(std::string spool, std::string secret = {})
        : spool_(std::move(spool)),
          secret_(std::move(secret)),
          smtpPort_(TestHttpServer::UnusedPort()),
          httpPort_(TestHttpServer::UnusedPort()) {
        std::filesystem::create_directories(spool_);
    }
    ~NotifyServers() { Stop(); }

    // True once both listen.
    bool Start() {
        std::vector<std::string> argv{"/usr/bin/python3", Script(),
                                      "--spool",          spool_,
                                      "--smtp-port",      std::to_string(smtpPort_),
                                      "--http-port",      std::to_string(httpPort_)};
        if (!secret_.empty()) argv.insert(argv.end(), {"--secret", secret_});
        if (!auth_.empty()) argv.insert(argv.end(), {"--auth", auth_});
        const std::string log = spool_ + "/../servers-" + std::to_string(++starts_) + ".log";
        child_ = ChildProcess(argv, log);
        if (WaitFor(
                [&] {
                    return child_.Output().find("READY") != std::string::npos || !child_.Running();
                },
                30000) &&
            child_.Output().find("READY") != std::string::npos)
            return true;
        ADD_FAILURE() << "the test servers did not start:\n" << child_.Output();
        return false;
    }
    void Stop() {
        if (child_.pid() <= 0 || !child_.Running()) return;
        child_.Signal(SIGTERM);
        if (child_.Wait(10000) < 0) {
            child_.Signal(SIGKILL);
            child_.Wait(5000);
        }
    }

    int SmtpPort() const { return smtpPort_; }
    // "USER:PASSWORD": the SMTP server takes mail only after this login
    // (from the next Start on).
    void RequireLogin(const std::string& auth) { auth_ = auth; }
    std::string WebhookUrl(const std::string& path = "/hook") const {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }

    // The files of the spool whose names start with prefix and end with
    // suffix, in the order received.
    std::vector<std::string> Files(const std::string& prefix, const std::string& suffix) const {
        std::vector<std::pair<long, std::string>> found;
        for (const auto& e : std::filesystem::directory_iterator(spool_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            found.emplace_back(std::stol(name.substr(prefix.size())), Read(e.path().string()));
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }
    std::vector<std::string> Mails() const { return Files("mail-", ".eml"); }
    std::vector<std::string> Hooks() const { return Files("hook-", ".json"); }
    std::vector<std::string> HookHeaders() const { return Files("hook-", ".headers"); }
    std::vector<std::string> Rejected() const { return Files("rejected-", ".json"); }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static std::string Script() { return ZK40_NOTIFY_SERVER; }
    std::string spool_, secret_, auth_;
    int smtpPort_, httpPort_;
    int starts_ = 0;
    ChildProcess child_;
};

}  // namespace zk40test
