#pragma once
// The admin tool's command line, ostraneadmin [options] password <user>.
// The options -c, -r and -p take effect on the container at once, as the
// server's do; -h, -v, a bad option, a missing option argument, a missing or
// unknown argument and a caller who may not run the tool print their text
// and end the process (status 0 for -h and -v, 1 otherwise). Runs on the
// main thread at start-up.

namespace yurn {
class Container;
}

namespace ostrane::AdminCommandLine {

// The program's name in its messages.
inline constexpr const char *kProgram = "ostraneadmin";

// Reads the options and arguments and returns the user whose password is to
// be set. Only root and the owner of the running program's file may go on.
// Raises what the options raise (util/Home.hpp).
const char *parse(yurn::Container &container, int argc, char **argv);

}  // namespace ostrane::AdminCommandLine
