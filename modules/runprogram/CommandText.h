#pragma once
// Text handling of the Run Program action that needs no host and no
// process: argument splitting, the accepted exit code list, and the tail of
// the program's output.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zk40::runprogram {

// Splits an argument text the way a shell would, without running one and
// without expanding anything: blanks separate arguments; single quotes keep
// everything literally; inside double quotes a backslash escapes only $,
// `, ", \ and a line break (elsewhere it stays); outside quotes it escapes
// any character; an escaped line break is removed. False with a reason (an
// unterminated quote) on failure.
bool SplitArguments(const std::string& text, std::vector<std::string>* args, std::string* error);

// The date codes the host expands in the program, arguments and working
// folder: "$" and one of these characters ("$Y$m$d" is 20261211).
inline constexpr char kDateCodeLetters[] = "AaBbDdemYyjHkIlMSRrpsw";

// Readies a setting for the host's date-code expansion, which takes every
// "$" and the character after it as a code (dropping unknown ones), so that
// shell variables reach the program that expands them. Kept for the host:
// a date code ("$Y", also right before another "$" as in "$Y$m$d") and
// "$$", which the host makes one "$". Passed on as typed: a "$" that starts
// a word of two or more letters, digits or underscores ("$HOME", "$1x",
// "$Y_backup", "$Hx"), and a "$" before anything that is not a date code
// ("$1", "${HOME}", "$?", a "$" at the end). To put a date code right
// before a letter, digit or underscore, end it with empty quotes:
// "$Y''_backup".
std::string ForDateCodes(const std::string& text);

// A list of exit codes and ranges such as "0,1,3-5" (blanks allowed around
// items). A blank text means "0". False with a reason on a malformed list.
class ExitCodeList {
public:
    bool Parse(const std::string& text, std::string* error);
    bool Accepts(int code) const;

private:
    std::vector<std::pair<int, int>> ranges_;
};

// Cuts text to at most maxBytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t maxBytes);

// Keeps the last `keep` lines of a byte stream. Lines are cut to
// kMaxLineBytes, a trailing CR is dropped (CRLF output), and control
// characters become blanks so that a line is always one printable C text.
class OutputTail {
public:
    explicit OutputTail(size_t keep) : keep_(keep) {}
    // Told every line as it ends, kept or not.
    void OnLine(std::function<void(const std::string&)> onLine) { onLine_ = std::move(onLine); }
    void Feed(const char* data, size_t size);
    // Flushes an unfinished last line and hands over the kept lines, oldest
    // first.
    std::vector<std::string> Finish();

private:
    void EndLine();

    size_t keep_;
    std::function<void(const std::string&)> onLine_;
    std::deque<std::string> lines_;
    std::string current_;
    bool pending_ = false;  // bytes seen since the last newline
};

}  // namespace zk40::runprogram
