#include "zk40_follow.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/FieldCodec.h"
#include "support/ShownText.h"
#include "zk40_instance.h"

namespace zk40::cli {

namespace {

// Often enough that lines show as they come, seldom enough to cost the
// instance nothing worth measuring.
constexpr auto kLookEvery = std::chrono::milliseconds(200);
// How long a run that ended unseen may take to reach the history.
constexpr int kRecordWaitLooks = 50;

struct Look {
    std::string state;      // "running", "ended", "none"
    bool starting = false;  // asked to run or begun, before its first action
    std::string uid;
    uint64_t first = 0, next = 0;
    int result = 0;  // 0 success, 1 failure, 2 cancelled
    std::string status;
    std::vector<std::string> lines;
};

enum class Asked { Ok, Gone, Refused };

Asked Ask(const FollowHooks& h, uint64_t from, Look* out, std::string* why) {
    Answer a = JobOutput(h.runtimeDir, h.name, from);
    if (a.kind == Answer::Refused) {
        *why = a.text;
        return Asked::Refused;
    }
    if (a.kind != Answer::Ok) {
        *why = a.kind == Answer::NoAnswer ? a.text : "Zarkell'40 is not running";
        return Asked::Gone;
    }
    std::vector<std::string> f;
    if (!SplitFields(a.text, &f) || f.size() < 7) {
        *why = "the running Zarkell'40 gave an answer this zk40 does not understand";
        return Asked::Refused;
    }
    out->state = f[0];
    out->starting = f[1] == "1";
    out->uid = f[2];
    out->first = std::strtoull(f[3].c_str(), nullptr, 10);
    out->next = std::strtoull(f[4].c_str(), nullptr, 10);
    out->result = std::atoi(f[5].c_str());
    out->status = f[6];
    out->lines.assign(f.begin() + 7, f.end());
    return Asked::Ok;
}

int Ended(int result, const std::string& status) {
    const char* word = result == 0 ? "ok" : result == 2 ? "cancelled" : "FAILED";
    printf("Run ended: %s%s%s\n", word, status.empty() ? "" : ": ", ShownText(status).c_str());
    fflush(stdout);
    return result == 0 ? 0 : 1;
}

}  // namespace

int FollowJob(const FollowHooks& h) {
    Look l;
    std::string why;
    Asked asked = Ask(h, 0, &l, &why);
    if (asked == Asked::Gone) {
        fprintf(stderr,
                "zk40: %s, so there is no run to follow; zk40 log shows the recorded runs\n",
                why.c_str());
        return 1;
    }
    if (asked == Asked::Refused) {
        fprintf(stderr, "zk40: %s\n", why.c_str());
        return 1;
    }
    std::string following;
    uint64_t from = 0;
    if (l.state == "running") {
        // From the first line still kept of the run that goes on.
        following = l.uid;
        from = l.first;
    } else if (l.starting) {
        // Its run is on its way: that is the one to follow.
        from = l.next;
    } else {
        // Like tail -f: what there is first, then what comes.
        if (h.printLastRun) h.printLastRun();
        fprintf(stderr, "zk40: \"%s\" is not running; waiting for its next run (Ctrl+C to stop)\n",
                ShownText(h.name).c_str());
        from = l.next;
    }
    const std::string before = l.uid;
    for (;;) {
        if (following.empty() && !l.uid.empty() && l.uid != before) {
            following = l.uid;
            printf("Run started\n");
            fflush(stdout);
        }
        if (!following.empty() && l.uid == following) {
            if (l.first > from)
                fprintf(stderr, "zk40: %" PRIu64 " lines went by before they could be shown\n",
                        l.first - from);
            for (const std::string& line : l.lines) printf("%s\n", ShownText(line).c_str());
            fflush(stdout);
            from = l.next;
            if (l.state == "ended") return Ended(l.result, l.status);
        } else if (!following.empty()) {
            // Ours ended and the next began between two looks: its result
            // is in the history (or about to be).
            std::string status;
            for (int i = 0; i < kRecordWaitLooks; ++i) {
                int r = h.recordedResult ? h.recordedResult(following, &status) : -1;
                if (r >= 0) return Ended(r, status);
                std::this_thread::sleep_for(kLookEvery);
            }
            fprintf(stderr, "zk40: the run ended, but its result was not recorded\n");
            return 1;
        }
        std::this_thread::sleep_for(kLookEvery);
        asked = Ask(h, from, &l, &why);
        if (asked == Asked::Gone) {
            fprintf(stderr, "zk40: %s: Zarkell'40 ended %s\n", why.c_str(),
                    following.empty() ? "while waiting for the run" : "before the run did");
            return 1;
        }
        if (asked == Asked::Refused) {
            fprintf(stderr, "zk40: %s\n", why.c_str());
            return 1;
        }
    }
}

}  // namespace zk40::cli
