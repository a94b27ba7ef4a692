#pragma once
// The start of the Ostrane programs' main(): the process-wide settings both
// share (the server's name, so that both find the server's pid file) and one
// container whose failures reach the abort handler.

namespace yurn {
class Container;
}

namespace ostrane::Program {

// Runs run over a new container and returns its status. A failure, in the
// container's making or in run, goes to the abort handler while the
// container and its error log still exist. With keepContainer the process
// exits with run's status without freeing the container, whose end would
// announce a server's stop.
int main(int argc, char **argv, const char *version,
         int (*run)(yurn::Container &container, int argc, char **argv), bool keepContainer = false);

}  // namespace ostrane::Program
