#include "launch.h"

// The runtime's start-up has split the command line; nothing after the
// program name means service mode.
int main(int argc, char** argv) {
    return argc == 1 ? launchService(argc, argv) : launchCommandLine(argc, argv);
}
