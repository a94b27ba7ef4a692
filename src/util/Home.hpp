#pragma once
// The home directory of the Ostrane programs and the command-line options
// that point them elsewhere, shared by the server and the admin tool: both
// live in <home>/bin and read <home>/conf/server.xml. Runs on the main thread
// at start-up.

#include <string>

namespace yurn {
class Container;
}

namespace ostrane::Home {

// Paths quoted in the options' messages are cut to this many characters.
inline constexpr int kQuoteLength = 56;

// The real path of the running program's file, as the kernel records it
// (/proc/self/exe), or "" when it cannot be read. Unlike argv[0], the caller
// cannot choose it.
std::string programFile();

// Makes the directory above the program's own directory the container's
// home. The program's file is programFile(), or argv0 where that cannot be
// read. Raises AssertException "Cannot compute the ostrane home directory"
// and what Container::setHome raises.
void compute(yurn::Container &container, const char *argv0);

// -c: the control file's real path. Raises AssertException "The control file
// '%s' is not a file" and what Container::setControlFile raises.
void setControlFile(yurn::Container &container, const char *file);

// -r: the home's real path. Raises AssertException "The new Ostrane home '%s'
// is not a directory" and what Container::setHome raises.
void setHome(yurn::Container &container, const char *dir);

// -p: the pid file <dir>/<Runtime::Name>.pid, dir taken without trailing
// separators. Raises AssertException "The specified pid file directory '%s'
// is not a directory" and "The specified pid file directory '%s' is longer
// than 4095 characters".
void setPidDirectory(yurn::Container &container, const char *dir);

// Applies -c, -r or -p, the options both programs take, with its argument;
// false for any other option. Raises what the setters above raise.
bool setOption(yurn::Container &container, int option, const char *argument);

// Ends the process with status 1 after the error "<program>: invalid option
// -- <letter> (-h will show valid options)"; an unknown long option has no
// letter, and its word stands instead.
[[noreturn]] void invalidOption(const char *program, int letter, const char *word);

}  // namespace ostrane::Home
