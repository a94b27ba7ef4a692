#pragma once
// The program's command line, ostrane [options] {start|stop}. The options
// take effect on the container at once, in the order given; -h, -v, a bad
// option, a missing option argument and an unknown argument print their text
// and end the process (status 0 for -h and -v, 1 otherwise). Runs on the main
// thread at start-up, after the home directory is known (Home::compute).

namespace yurn {
class Container;
}

namespace ostrane {

// What the command line asks for once its options have taken effect.
struct Command {
  enum class Action { Start, Stop };
  Action action = Action::Start;
  // -t: read the configuration, say "Syntax OK" and end.
  bool syntaxCheck = false;
};

namespace CommandLine {

// Reads the options and the argument. Raises AssertException "The control
// file '%s' is not a file", "The new Ostrane home '%s' is not a directory",
// "The specified pid file directory '%s' is not a directory", "Temporary
// working directory '%s' is not a directory", "Invalid concurrency '%s' is
// not a number. Concurrency must be in the range [256...65536]", "Invalid
// concurrency '%d'. Concurrency must be in the range [256...65536]" and what
// the container's setters and OS::concurrency raise.
Command parse(yurn::Container &container, int argc, char **argv);

}  // namespace CommandLine

}  // namespace ostrane
