#pragma once
// A "Run Program" action as zk40 shows it: the command its module would
// start now, by the module's own rules for date codes and arguments.
#include <string>
#include <vector>

#include "support/StoreTime.h"

namespace zk40::cli {

// The program and each of its arguments as a run started at `now` would
// get them. False with the module's reason when it could not start them
// (an unterminated quote).
bool RunProgramCommandNow(const std::string& program, const std::string& arguments, StoreTime now,
                          std::vector<std::string>* command, std::string* error);

}  // namespace zk40::cli
