// The framework's process starter: starts a program with an argument vector
// and the parent's environment less LD_PRELOAD (a preload meant for the UI
// must never reach its children).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace gui {

// Starts the program. Returns the child's pid or -1.
pid_t startProcess(const std::vector<std::string>& argv);
// Starts the program and waits for it; its exit status, or -1.
int runProcess(const std::vector<std::string>& argv);
// The environment a child receives (the current one without LD_PRELOAD).
std::vector<std::string> childEnvironment();

}  // namespace gui
