#pragma once
// Talking to the running instance from another process (a second start of
// the program, the store editor, the job command). No widgets, no event
// loop: a plain blocking exchange on the instance's local socket.
//
// The exchange is one request line from the caller and one answer line from
// the instance, after which the instance closes the connection. The answer
// is written only once the request was carried out on the instance's main
// loop, so a caller that got its answer knows the request took effect.
//
//   request = "ARGS" *(" " arg) "\n"   a command line, one field per argument,
//                                      handled as the instance's own options
//                                      (e.g. /runjob:NAME starts that job)
//           | "RELOAD" "\n"            the store was changed by someone else:
//                                      take in added, changed and deleted jobs
//           | "WAKE" "\n"              only bring the instance to the front
//           | "TYPES" SP ("LOAD" / "UNLOAD") 1*(SP arg) "\n"
//                                      load or unload the action types named
//                                      VENDOR:MODULE:ACTION, as the action
//                                      type dialog does (a module that is
//                                      not on disk is queued for download)
//           | "INSTALL" SP arg "\n"    install the module archive or signed
//                                      module file at this absolute path
//           | "JOB" 1*(SP arg) "\n"    one change to the jobs (jobs/JobRequest.h),
//                                      carried out by the job operations the
//                                      window uses; the answer's text is the
//                                      job's identifier and the operation's
//                                      own answer, as fields
//           | "STATUS" "\n"            whether the scheduler runs ("running",
//                                      "paused", "disabled")
//           | "STATUS DETAIL" "\n"     the same, then as fields the connection
//                                      state ("On-Line", ...), the last status
//                                      line of the system update and when it
//                                      was shown (store time, 0 for never)
//           | "OUTPUT" SP fields "\n"  the output of a job's runs as they go:
//                                      fields are the job's name and the
//                                      number of the first line wanted; the
//                                      answer's fields are the state
//                                      ("running", "ended": the last run is
//                                      over, "none": no run since the
//                                      program started), whether a run is
//                                      about to start ("1"/"0"), the run's
//                                      name, the numbers of the first line
//                                      given and of the next one, the
//                                      result of an ended run ("0" success,
//                                      "1" failure, "2" cancelled), its
//                                      status line, then the lines (as many
//                                      as fit in an answer line)
//   arg     = the argument's bytes, with "%", " " and every byte below 0x20
//             or equal to 0x7F written as "%" and two upper-case hex digits
//   answer  = ("OK" / "ERR") [" " text] "\n"
//
// "OK" means done; "ERR" means the instance understood the request but
// could not do what it asked (no job of that name, the job is already
// running, an unknown request); the text says why. Lines are at most
// kMaxRequestLine bytes; a longer request is refused. Only a process of the
// same user can connect.
//
// The instance takes a bounded number of clients at once and gives each a
// few seconds to send its line. A client it has no room for, or that waited
// longest without sending its line when another came, hears
// "ERR " kBusyAnswer and nothing was done: it may simply ask again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/FieldCodec.h"

namespace zk40 {

inline constexpr size_t kMaxRequestLine = 64 * 1024;
inline constexpr char kBusyAnswer[] = "busy: too many clients";

struct InstanceAnswer {
    enum class Kind {
        NoInstance,  // nothing runs: the store is the only place to leave a change
        Ok,          // the instance did it
        Refused,     // the instance answered "ERR"
        NoAnswer,    // an instance holds the lock but did not answer in time
                     // (busy with other clients all along, or stuck)
    };
    Kind kind = Kind::NoInstance;
    std::string text;  // the instance's text, or why there was no answer

    bool Delivered() const { return kind == Kind::Ok || kind == Kind::Refused; }
};

// The socket of the instance that runs with this runtime folder.
std::string InstanceSocketPath(const std::string& runtimeDir);

// Sends one request line (without its "\n") and waits up to timeoutMs for
// the answer. An instance that is still starting (it holds the lock but does
// not listen yet), or that is busy with other clients, is tried again within
// the same time; when no process holds the instance lock the answer is
// NoInstance at once.
InstanceAnswer SendInstanceRequest(const std::string& runtimeDir, const std::string& line,
                                   int timeoutMs = 30000);

// The requests, as lines.
std::string MakeArgsRequest(const std::vector<std::string>& args);
inline constexpr char kReloadRequest[] = "RELOAD";
inline constexpr char kWakeRequest[] = "WAKE";
inline constexpr char kStatusRequest[] = "STATUS";
inline constexpr char kStatusDetailRequest[] = "STATUS DETAIL";
std::string MakeJobRequest(const std::vector<std::string>& fields);
std::string MakeTypesRequest(bool load, const std::vector<std::string>& types);
std::string MakeInstallRequest(const std::string& path);
std::string MakeOutputRequest(const std::string& jobName, uint64_t from);

// Convenience: hand a command line over / say that the store changed.
InstanceAnswer HandOverArguments(const std::string& runtimeDir,
                                 const std::vector<std::string>& args, int timeoutMs = 30000);
InstanceAnswer NotifyStoreChanged(const std::string& runtimeDir, int timeoutMs = 30000);

// ---- the instance's side ----
struct InstanceRequest {
    enum class Verb {
        Args,
        Reload,
        Wake,
        Types,
        Install,
        Job,
        Status,
        Output,
        Bad
    } verb = Verb::Bad;
    std::vector<std::string> args;  // for Types the types, for Install the file
    bool load = false;              // for Types: LOAD rather than UNLOAD; for Status: DETAIL
    std::string error;  // for Bad
};
InstanceRequest ParseInstanceRequest(std::string_view line);
std::string MakeAnswer(bool ok, std::string_view text);


}  // namespace zk40
