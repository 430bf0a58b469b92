// The two ways the launcher runs: bind the mode's entry point, hand over,
// or report the failure once and return its code.
#pragma once

#include "launcher_library.h"

// Service mode: runs runCorvService(argc, argv).
LaunchResult launchService(int argc, char** argv);

// Command-line mode: runs runCorvCommandLine(argc, argv).
LaunchResult launchCommandLine(int argc, char** argv);
