#include "zk40_runprogram.h"

#include <vector>

#include "../modules/runprogram/CommandText.h"
#include "modules/DateExpand.h"

namespace zk40::cli {

namespace {

// The module's way: what it hands to the host, expanded as the host does.
std::string Expanded(const std::string& text, StoreTime now) {
    const std::string prepared = runprogram::ForDateCodes(text);
    std::vector<char> buffer(prepared.begin(), prepared.end());
    // Room for codes that grow, as the module gives the host.
    buffer.resize(prepared.size() + 4096, '\0');
    ExpandDateCodes(buffer.data(), buffer.size(), [now] { return now; });
    return buffer.data();
}

std::string Trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

bool RunProgramCommandNow(const std::string& program, const std::string& arguments, StoreTime now,
                          std::vector<std::string>* command, std::string* error) {
    std::vector<std::string> args;
    if (!runprogram::SplitArguments(Expanded(arguments, now), &args, error)) return false;
    command->clear();
    command->push_back(Trim(Expanded(program, now)));
    command->insert(command->end(), args.begin(), args.end());
    return true;
}

}  // namespace zk40::cli
