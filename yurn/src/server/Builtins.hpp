#pragma once
// What every context of the container is born with, installed by the front
// (Build) on each context it makes, and by programs and tests that make a
// context by hand: the authentication filter as the first filter, the static
// file servlet "DefaultServlet" on "/", the server page servlet
// "ServerPageServlet" on "*.csp", and the realm as the user directory of its
// saved sessions. Runs on the main thread while the context is configured.

namespace yurn {

class Context;
class FileCache;

namespace Builtins {

// Installs them into context, which should have no filter yet: the
// authentication filter must run first. The static files go out from the
// process's file cache, or from files, which must outlive the context.
void install(Context &context);
void install(Context &context, FileCache &files);

}  // namespace Builtins

}  // namespace yurn
