#pragma once
// Checks zk40 makes on what it is given before it makes a job: whether the
// program of a Run Program action can start here, and whether words left
// on a command line are a program that was meant to follow "--".
#include <cstddef>
#include <string>
#include <vector>

namespace zk40::cli {

// Why the Run Program module could not start `program` on this machine, as
// it would start it: a bare name through PATH, a relative path from the
// working folder it uses (the home folder). "" when it can, or when that
// is known only when the job runs (a name with date codes).
std::string ProgramProblem(const std::string& program);

// A word that names a program: a path, or a name PATH has a program for.
bool LooksLikeProgram(const std::string& word);

}  // namespace zk40::cli
