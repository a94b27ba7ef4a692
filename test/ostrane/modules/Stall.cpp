// A servlet module for the tests of stopping: its GET sends a first line at
// once, so that the client knows the request runs, then holds its worker for
// ten minutes, longer than any test waits for a server to stop.

#include <unistd.h>

#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"

extern "C" void doGet(yurn::HttpRequest *, yurn::HttpResponse *response) {
  response->getOutputStream()->print("stalled\n");
  response->getOutputStream()->flush();
  for (int second = 0; second < 600; second++) sleep(1);
}
