/*
 * Turns the XML control file into a running server and takes it down again. The parser's callbacks
 * share one ParseState: its state decides which elements may come next, startElement builds the
 * matching object and hangs it into the engine, and endElement steps back out. parse() then
 * settles what needs the whole file, such as the default host. start() starts the engine and stays
 * in the reactor's loop until stop() ends it. Realm, file cache, error log and reactor belong to
 * the process and the destructor frees them, so two Builds cannot live side by side.
 */
#include "server/Build.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "authenticate/LoginThrottle.hpp"
#include "authenticate/Realm.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "io/InputStream.hpp"
#include "kernel/Config.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "kernel/SessionManager.hpp"
#include "log/Error.hpp"
#include "log/Logger.hpp"
#include "net/Socket.hpp"
#include "net/URL.hpp"
#include "runtime/Runtime.hpp"
#include "server/Builtins.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "system/OS.hpp"
#include "system/System.hpp"
#include "thread/Thread.hpp"
#include "util/Fmt.hpp"
#include "util/Str.hpp"
#include "xml/XMLParser.hpp"

namespace yurn {

namespace {

// Where the reading is in the element tree of the control file.
enum class State { Start, Server, Service, Engine, Host, SSLClientConfig, Done };

// What the callbacks share during one reading. It owns its strings only: build is borrowed from
// parse(), and sslClientConfig from the host that owns it, set between the start and end tags of
// that element and null outside them.
struct ParseState {
  Build *build = nullptr;
  State state = State::Start;
  // Relative paths are resolved against it.
  std::string parsedHome;
  // The name of the Host element being read, as written; empty outside one.
  std::string host;
  // Kept as a name because the Engine tag is read before the hosts inside it; parse() looks it up
  // once the file has been read to its end.
  std::string defaultHost;
  // The resolved appBase of the Host element being read.
  std::string appBase;
  // The settings of the SSLClientConfig element being read.
  SSLClientConfig *sslClientConfig = nullptr;
};

// A parser over the file at path, read through a descriptor rather than a
// file URL so that no byte of the path is taken for URL syntax.
class XMLFile {
 public:
  XMLFile(const char *path, void *userData) : fd_(File::open(path, "r")) {
    if (fd_ < 0)
      THROW(IOException, "Cannot open the file '%s' for reading -- %s", path,
            System::getLastError());
    stream_ = std::make_unique<InputStream>(fd_);
    parser_ = XMLParser::createFromStream(stream_.get(), userData);
  }
  // The parser reads through the stream and the stream through the descriptor, so each goes before
  // the one it uses and the descriptor is closed last.
  ~XMLFile() {
    parser_.reset();
    stream_.reset();
    if (fd_ >= 0) File::close(fd_);
  }
  XMLFile(const XMLFile &) = delete;
  XMLFile &operator=(const XMLFile &) = delete;

  XMLParser *parser() const noexcept { return parser_.get(); }

 private:
  int fd_;
  std::unique_ptr<InputStream> stream_;
  std::unique_ptr<XMLParser> parser_;
};

// Passing a null pointer for %s is undefined, so messages show this word instead.
const char *orNull(const char *s) { return s ? s : "null"; }

bool isEmpty(const char *s) { return s == nullptr || *s == '\0'; }

std::string lowerCase(const char *s) {
  std::string lower = s ? s : "";
  // tolower() is defined for unsigned char values and EOF; a plain char above 127 may be negative,
  // hence the cast.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The host of that name or alias, in any letter case.
Host *lookupHost(Engine *engine, const std::string &name) {
  return engine->findHost(lowerCase(name.c_str()).c_str());
}

// A database URL as messages may show it: every password replaced by "****".
// A URL that did not parse is masked by its text; from the first ':' after
// the scheme to the last '@' (which may reach beyond the user information,
// hiding more rather than less).
std::string maskPassword(const char *url) {
  std::string text = url;
  size_t scheme = text.find("://");
  size_t at = text.rfind('@');
  if (scheme != std::string::npos && at != std::string::npos && at > scheme + 3) {
    size_t colon = text.find(':', scheme + 3);
    if (colon < at) text.replace(colon + 1, at - colon - 1, "****");
  }
  // The second place for a password is a parameter. The search runs over a lowered copy so that
  // "Password=" is found too; the copy has the same length as text, so an offset found in one fits
  // the other.
  std::string lower = lowerCase(text.c_str());
  for (size_t at = lower.find("password="); at != std::string::npos;
       at = lower.find("password=", at + 1)) {
    // A hit counts only at the start of a parameter: in "?oldpassword=x" the byte before the match
    // is 'd', so it is passed over.
    if (at == 0 || !strchr("?&;", lower[at - 1])) continue;
    size_t value = at + strlen("password=");
    size_t end = text.find_first_of("&;#", value);
    if (end == std::string::npos) end = text.size();
    text.replace(value, end - value, "****");
    // The copy gets the same replacement as text. Otherwise a password that is not four bytes long
    // would shift the two against each other, and the next match would mask the wrong bytes.
    lower.replace(value, end - value, "****");
  }
  return text;
}

// Number check: a whole decimal number and nothing else (the reader trims
// the blanks around a value). The number parser stops at the first other
// character, so that "80x" was read as 80, "0x50" as 0 and "80 443" as 80;
// a plus sign or a minus before zero is a slip of the pen as well.
int number(const char *element, const char *attribute, const char *value) {
  const char *digits = value && *value == '-' ? value + 1 : value;
  size_t length = digits ? strspn(digits, "0123456789") : 0;
  // "-5" passes: one digit, and no leading zero after the sign. "-0" has as many zeros as digits
  // and is refused, "80x" leaves an 'x' behind the digits, and "+80", an empty and a NULL value
  // have a length of 0.
  bool whole = length > 0 && !digits[length] && (digits == value || strspn(digits, "0") < length);
  if (whole) {
    // Digits alone may still be too many for an int. The parser's exception is dropped here so
    // that such a value ends in the same message as the others, naming the element and attribute.
    try {
      return Str::parseInt(value);
    } catch (const NumberFormatException &) {
    }
  }
  THROW(AssertException, "The value '%s' given in <%s> attribute '%s' is not a number",
        orNull(value), element, attribute);
}

// A port number: 0 lets the system choose; the resolver would take a larger
// number modulo 65536.
int port(const char *element, const char *attribute, const char *value) {
  int port = number(element, attribute, value);
  // number() lets negatives through, so both ends are tested: -1 and 65536 are refused, 0 and
  // 65535 pass.
  if (port < 0 || port > 65535)
    THROW(AssertException,
          "The value '%s' given in <%s> attribute '%s' is not a port in [0...65535]", value,
          element, attribute);
  return port;
}

// A keyword boolean: "true" or "false" in any case. Any other value was read
// as false, so that Secure="yes" served plain HTTP to clients that spoke TLS.
bool flag(const char *element, const char *attribute, const char *value) {
  if (Str::isEqual(value, "true")) return true;
  if (Str::isEqual(value, "false")) return false;
  THROW(AssertException, "The value '%s' given in <%s> attribute '%s' is not true or false",
        orNull(value), element, attribute);
}

// A boolean in the number parser's spellings: "true", "yes" or "1", or
// "false", "no" or "0", in any case.
bool boolean(const char *element, const char *attribute, const char *value) {
  if (Str::parseBool(value)) return true;
  // A false from parseBool does not tell "no" from a misspelt word, so the words for false are
  // matched one by one and the rest is refused.
  if (Str::isEqual(value, "false") || Str::isEqual(value, "no") || Str::isEqual(value, "0"))
    return false;
  THROW(AssertException,
        "The value '%s' given in <%s> attribute '%s' is not true, yes, 1, false, no or 0",
        orNull(value), element, attribute);
}

// Being noreturn, it lets amount() end in its catch block without a value to return.
[[noreturn]] void notValid(const char *element, const char *attribute, const char *value) {
  THROW(AssertException, "The value '%s' given in <%s> attribute '%s' is not a valid number",
        orNull(value), element, attribute);
}

// Unit check: a number with an optional size or time unit.
Fmt::Value amount(const char *element, const char *attribute, const char *value) {
  try {
    return Fmt::value(value);
  } catch (const NumberFormatException &) {
    notValid(element, attribute, value);
  }
}

// A time in whole seconds: with a unit truncated from milliseconds, bare as
// seconds. At most limit, so that the user's scaling cannot overflow.
int seconds(const char *element, const char *attribute, const char *value, int64_t limit) {
  Fmt::Value time = amount(element, attribute, value);
  // With a unit, 1500 milliseconds become 1; a bare 1500 stays 1500 seconds. The limit is compared
  // after this step, so it is a limit in seconds.
  int64_t result = time.unit ? time.value / 1000 : time.value;
  if (result > limit) notValid(element, attribute, value);
  return static_cast<int>(result);
}

// A size in bytes, kept in an int.
int bytes(const char *element, const char *attribute, const char *value) {
  Fmt::Value size = amount(element, attribute, value);
  // Compared in 64 bits before the cast: 2147483648 bytes is one more than INT_MAX and would not
  // survive as an int.
  if (size.value > INT_MAX) notValid(element, attribute, value);
  return static_cast<int>(size.value);
}

// A name kept for the rest of the reading; longer ones are refused rather
// than cut into another name.
std::string limited(const char *element, const char *attribute, const char *value) {
  // strlen() needs a value that is not NULL; both callers refuse a missing or empty one before
  // they come here.
  if (strlen(value) > static_cast<size_t>(Build::kMaxName))
    THROW(AssertException,
          "The value '%s' given in <%s> attribute '%s' is longer than %d characters", value,
          element, attribute, Build::kMaxName);
  return value;
}

// The file path rule: fileName below directory, which is taken below the
// home when relative and resolved to its real path.
std::string filePath(ParseState &a, const char *element, const char *directory,
                     const char *fileName) {
  if (isEmpty(directory))
    THROW(AssertException, "The directory attribute in <%s> is not defined", element);
  if (isEmpty(fileName))
    THROW(AssertException, "The fileName attribute in <%s> is not defined", element);
  std::string path = File::isPathAbsolute(directory) ? std::string(directory)
                                                     : a.parsedHome + File::SEPARATOR + directory;
  char real[PATH_MAX];
  // Only the directory has to exist. The file name is added afterwards and not looked up, so a log
  // file still to be created passes. With the home /srv/yurn, directory "logs" and fileName
  // "error.log" give /srv/yurn/logs/error.log if no link is on the way.
  if (!File::getRealPath(path.c_str(), real))
    THROW(AssertException,
          "The directory '%s' specified in the directory attribute in <%s> does not exist or "
          "cannot be resolved",
          directory, element);
  path = std::string(real) + File::SEPARATOR + fileName;
  // Measured after links are resolved, because the real path can be longer than the one written in
  // the file.
  if (path.size() > static_cast<size_t>(Build::kMaxPath))
    THROW(AssertException, "The path '%s' given in <%s> is longer than %d characters", path.c_str(),
          element, Build::kMaxPath);
  return path;
}

// The periods the three logging elements accept. They test the word before opening a log, so a
// misspelt period creates no file and replaces no logger.
bool isRotation(const char *value) {
  return Str::isEqual(value, "day") || Str::isEqual(value, "week") || Str::isEqual(value, "month");
}

// A path for a certificate or key attribute: relative ones below the home.
std::string homePath(ParseState &a, const char *path) {
  // Unlike filePath(), this neither resolves links nor looks at the disk; addHost tests that the
  // result is a readable file.
  if (File::isPathAbsolute(path)) return path;
  return a.parsedHome + File::SEPARATOR_CHAR + path;
}

// Sets one connector up completely before the service gets it, so a refused value leaves nothing
// half configured behind: the unique_ptr frees the connector during the throw. An unknown
// attribute costs a warning, a bad value of a known one ends the reading.
void addConnector(ParseState &a, const char *element, const char *const *attributes) {
  auto connector = std::make_unique<HttpConnector>();
  // The parser passes attributes as one flat array, name, value, name, value, NULL, hence the step
  // of two. The array itself may be NULL for an element without attributes.
  for (int i = 0; attributes && attributes[i]; i += 2) {
    const char *name = attributes[i];
    const char *value = attributes[i + 1];
    if (Str::isEqual(name, "port")) {
      connector->setPort(port(element, name, value));
    } else if (Str::isEqual(name, "address")) {
      connector->setBindAddress(value);
    } else if (Str::isEqual(name, "ipversion")) {
      int version = number(element, name, value);
      if (version != 4 && version != 6)
        THROW(AssertException, "Configure parameter(%s): Invalid IP-version (%d)", name, version);
      connector->setIPVersion(version);
    } else if (Str::isEqual(name, "processors")) {
      connector->setProcessorThreads(number(element, name, value));
    } else if (Str::isEqual(name, "eventLoops")) {
      connector->setEventLoops(number(element, name, value));
    } else if (Str::isEqual(name, "processorTimeout")) {
      // Kept in seconds, so the whole range of an int is allowed, while connectionTimeout below is
      // cut to INT_MAX / 1000, which is 2147483 seconds.
      connector->setProcessorTimeout(seconds(element, name, value, INT_MAX));
    } else if (Str::isEqual(name, "connectionTimeout")) {
      // The connector keeps milliseconds in an int.
      connector->setConnectionTimeout(seconds(element, name, value, INT_MAX / 1000));
    } else if (Str::isEqual(name, "contentLengthLimit")) {
      connector->setContentLengthLimit(bytes(element, name, value));
    } else if (Str::isEqual(name, "contentLengthBufferLimit")) {
      connector->setContentLengthBufferLimit(bytes(element, name, value));
    } else if (Str::isEqual(name, "maxHeaders")) {
      connector->setMaxHeaders(number(element, name, value));
    } else if (Str::isEqual(name, "maxParameters")) {
      connector->setMaxParameters(number(element, name, value));
    } else if (Str::isEqual(name, "Secure")) {
      connector->setSecure(flag(element, name, value));
    } else if (Str::isEqual(name, "ciphers")) {
      connector->setCiphers(value);
    } else if (Str::isEqual(name, "tls")) {
      connector->setTLSVersion(value);
    } else if (Str::isEqual(name, "redirectPort")) {
      connector->setRedirectPort(port(element, name, value));
    } else if (Str::isEqual(name, "enableLookups")) {
      connector->setEnableLookups(flag(element, name, value));
    } else if (Str::isEqual(name, "proxyScheme")) {
      // The scheme is stored in lower case whatever it is; another one than http or https draws a
      // warning that quotes the value as written, and is still used.
      std::string scheme = lowerCase(value);
      if (!Str::endsWith(scheme.c_str(), "http") && !Str::endsWith(scheme.c_str(), "https"))
        Error::warn("Warning: proxyScheme should be http or https, not '%s'\n", value);
      connector->setProxyScheme(scheme.c_str());
    } else if (Str::isEqual(name, "proxyName")) {
      connector->setProxyName(value);
    } else if (Str::isEqual(name, "proxyPort")) {
      connector->setProxyPort(port(element, name, value));
    } else {
      Error::warn("Warning: Unknown configure parameter '%s'\n", name);
    }
  }
  // Checked here, not only when the connector binds, so that the syntax
  // check refuses it too; in the IP version the connector binds with.
  if (const char *address = connector->getBindAddress())
    if (Socket::vresolve(address, connector->getIPVersion()) <= 0)
      THROW(AssertException, "Cannot resolve host '%s' given in <%s> attribute '%s'", address,
            element, "address");
  // Build's constructor has given the engine its service, so getService() is set here. The service
  // owns the connector from now on and lists the newest first, which connectorsInFileOrder() turns
  // round.
  a.build->getEngine()->getService()->addConnector(std::move(connector));
}

void configureEngine(ParseState &a, const char *element, const char *const *attributes) {
  // Taken from amount() and not from bytes(), so the INT_MAX limit on other sizes does not apply
  // to the cache. Without the attribute the cache keeps the size it has.
  if (const char *value = XMLParser::getAttribute("fileCache", attributes)) {
    Fmt::Value size = amount(element, "fileCache", value);
    FileCache::getInstance().setMaxSize(size.value);
  }
  const char *defaultHost = XMLParser::getAttribute("defaultHost", attributes);
  if (isEmpty(defaultHost))
    THROW(AssertException, "%s",
          "The defaultHost attribute was not defined in the <Engine> element");
  a.defaultHost = limited(element, "defaultHost", defaultHost);
}

void openErrorLog(ParseState &a, const char *element, const char *const *attributes) {
  std::string path = filePath(a, element, XMLParser::getAttribute("directory", attributes),
                              XMLParser::getAttribute("fileName", attributes));
  const char *rotate = XMLParser::getAttribute("rotate", attributes);
  if (rotate && !isRotation(rotate))
    THROW(AssertException, "%s", "<ErrorLogger>: invalid rotate value");
  // Reached only when the path and the rotate word are accepted, so a refused element leaves the
  // log in use untouched. Messages about elements further down the file go to the new log.
  Error::init(path.c_str());
  if (rotate) Error::getLogger()->setRotate(rotate);
}

// A delay in milliseconds (bare numbers too), at most LoginThrottle's longest.
LoginThrottle::Duration loginDelay(const char *element, const char *attribute, const char *value) {
  Fmt::Value time = amount(element, attribute, value);
  // Compared before a Duration is made of it. Negative values pass here; setRealmLogins catches
  // them, for loginDelay by its own test and for maxLoginDelay by the comparison with loginDelay.
  if (time.value > LoginThrottle::kLongestDelay.count())
    THROW(AssertException, "%s in <Realm> is longer than a day\n", attribute);
  return LoginThrottle::Duration(time.value);
}

// How the realm slows password guessing down: loginAttempts failures of an
// address or a user name are answered at once, then each answer is held,
// from loginDelay doubling up to maxLoginDelay. Unset values are the
// defaults, also after an earlier Realm element.
void setRealmLogins(const char *element, const char *const *attributes) {
  int attempts = LoginThrottle::kDefaultFreeAttempts;
  LoginThrottle::Duration delay = LoginThrottle::kDefaultDelay;
  LoginThrottle::Duration maxDelay = LoginThrottle::kDefaultMaxDelay;
  if (const char *value = XMLParser::getAttribute("loginAttempts", attributes)) {
    attempts = number(element, "loginAttempts", value);
    // Zero is allowed and means that no failure is answered at once: the first one is held
    // already.
    if (attempts < 0)
      THROW(AssertException, "%s", "loginAttempts in <Realm> has a negative value\n");
  }
  if (const char *value = XMLParser::getAttribute("loginDelay", attributes)) {
    delay = loginDelay(element, "loginDelay", value);
    if (delay <= LoginThrottle::Duration::zero())
      THROW(AssertException, "%s", "loginDelay in <Realm> must be above 0\n");
  }
  if (const char *value = XMLParser::getAttribute("maxLoginDelay", attributes))
    maxDelay = loginDelay(element, "maxLoginDelay", value);
  // The defaults take part in this test, so a loginDelay above kDefaultMaxDelay needs a
  // maxLoginDelay beside it. As delay is above zero here, a zero or negative maximum is refused as
  // well.
  if (maxDelay < delay)
    THROW(AssertException, "%s", "maxLoginDelay in <Realm> is shorter than loginDelay\n");
  // Set in one call after the checks, so that a refused element never leaves the throttle with
  // some of its values.
  Realm::getInstance()->getLoginThrottle().configure(attempts, delay, maxDelay);
}

// Checks the realm's database URL and connection limits and hands a pool made from them to the
// realm. The pool is built last, so a refused attribute leaves the realm's database as it was.
void setRealmDatabase(ParseState &a, const char *element, const char *const *attributes) {
  const char *text = XMLParser::getAttribute("url", attributes);
  // parse() gives nullptr for a missing attribute too, so that case needs no test of its own; the
  // message then shows "null" for the URL.
  std::unique_ptr<URL> url = URL::parse(text);
  if (!url)
    THROW(AssertException, "Invalid URL '%s' in <Realm>", maskPassword(orNull(text)).c_str());
  if (!dunnel::Connection::isSupported(url->getProtocol()))
    THROW(AssertException, "Database protocol '%s' not supported in <Realm>", url->getProtocol());
  int minConnections = dunnel::ConnectionPool::kInitialConnections;
  int maxConnections = dunnel::ConnectionPool::kMaxConnections;
  int reapConnections = 0;
  if (const char *value = XMLParser::getAttribute("minConnections", attributes)) {
    minConnections = number(element, "minConnections", value);
    if (minConnections < 0)
      THROW(AssertException, "%s", "minConnections in <Realm> has a negative value\n");
  }
  if (const char *value = XMLParser::getAttribute("maxConnections", attributes)) {
    maxConnections = number(element, "maxConnections", value);
    if (maxConnections < 0)
      THROW(AssertException, "%s", "maxConnections in <Realm> has a negative value\n");
  }
  // Tested after both values are known, defaults included: minConnections alone is refused when it
  // exceeds kMaxConnections. Equal values pass and make a pool of fixed size.
  if (minConnections > maxConnections)
    THROW(AssertException, "minConnections is greater than maxConnections (%d > %d) in <Realm>\n",
          minConnections, maxConnections);
  const char *reaper = XMLParser::getAttribute("reapConnections", attributes);
  // The attribute's presence, not its value, switches the reaper on: without it setReaper() is
  // never called. The range test takes 1 and 86400, the seconds of a day, and refuses 0.
  if (reaper) {
    reapConnections = number(element, "reapConnections", reaper);
    if (reapConnections < 1 || reapConnections > 86400)
      THROW(AssertException, "%s",
            "reapConnections in <Realm> has an invalid value outside [1..86400] sec\n");
  }
  if (Str::isEqual(url->getProtocol(), "sqlite")) {
    const char *path = url->getPath() ? url->getPath() : "";
    if (!File::isPathAbsolute(path) || !File::isFile(path)) {
      // The path names a file below the home.
      std::string database = a.parsedHome + path;
      if (!File::isFile(database.c_str()))
        THROW(AssertException, "Realm database '%s' does not exist", database.c_str());
      // The pool opens what the URL says, so the path just tested has to be written back before
      // the URL is moved into it. This replaces the string that path points into, so path must not
      // be read after it.
      url->setPath(database.c_str());
    }
  }
  auto pool = std::make_unique<dunnel::ConnectionPool>(std::move(url));
  pool->setInitialConnections(minConnections);
  pool->setMaxConnections(maxConnections);
  if (reaper) pool->setReaper(reapConnections);
  Realm::getInstance()->setDatabase(std::move(pool));
}

// Host names and aliases have to resolve while the file is read, so a server does not start when
// name resolution is down, even if the file is right.
void checkResolves(const char *element, const char *attribute, const char *value) {
  if (Socket::resolve(value) <= 0)
    THROW(AssertException, "Cannot resolve host '%s' given in <%s> attribute '%s'", value, element,
          attribute);
}

// Checks a Host element, builds the host and gives it to the engine. Everything that can be
// refused is tested before addHost() is called on the engine, so the engine never holds a host
// whose element failed.
void addHost(ParseState &a, const char *element, const char *const *attributes) {
  const char *name = XMLParser::getAttribute("name", attributes);
  if (isEmpty(name))
    THROW(AssertException, "%s", "The name attribute was not defined in the <Host> element");
  std::string hostName = limited(element, "name", name);
  checkResolves("Host", "name", name);
  const char *appBase = XMLParser::getAttribute("appBase", attributes);
  if (isEmpty(appBase))
    THROW(AssertException, "%s", "The appBase attribute was not defined in the <Host> element");
  std::string base = File::isPathAbsolute(appBase)
                         ? std::string(appBase)
                         : filePath(a, element, a.parsedHome.c_str(), appBase);
  // filePath() allows up to kMaxPath and an absolute appBase has not been measured yet; this holds
  // both kinds to kMaxName.
  if (base.size() > static_cast<size_t>(Build::kMaxName))
    THROW(AssertException,
          "The directory '%s' given in <%s> attribute '%s' is longer than %d characters",
          base.c_str(), "Host", "appBase", Build::kMaxName);
  if (!File::isDirectory(base.c_str()))
    THROW(AssertException, "The directory '%s' given in <%s> attribute '%s' does not exist",
          base.c_str(), "Host", "appBase");
  auto host = std::make_unique<Host>();
  host->setName(name);
  host->setAppBase(base.c_str());
  const char *certificate = XMLParser::getAttribute("certificate", attributes);
  // The key is looked at only beside a certificate. Existence and readability are tested apart so
  // that the message tells a wrong path from missing permissions.
  if (!isEmpty(certificate)) {
    std::string path = homePath(a, certificate);
    if (!File::isFile(path.c_str()))
      THROW(AssertException,
            "Certificate file '%s' given in <Host> certificate attribute does not exist",
            path.c_str());
    if (!File::isReadable(path.c_str()))
      THROW(AssertException,
            "Cannot read certificate file '%s' given in <Host> certificate attribute",
            path.c_str());
    host->setCertificate(path.c_str());
    const char *key = XMLParser::getAttribute("certificateKey", attributes);
    if (!isEmpty(key)) {
      std::string keyPath = homePath(a, key);
      if (!File::isFile(keyPath.c_str()))
        THROW(AssertException,
              "Certificate private key file '%s' given in <Host> certificateKey attribute does not "
              "exist",
              keyPath.c_str());
      if (!File::isReadable(keyPath.c_str()))
        THROW(AssertException,
              "Cannot read certificate key file '%s' given in <Host> certificateKey attribute",
              keyPath.c_str());
      host->setCertificateKey(keyPath.c_str());
    }
  }
  // A second pass over the attributes collects the aliases and warns about names the element does
  // not know; those on the list have been dealt with or are let through in silence.
  for (int i = 0; attributes && attributes[i]; i += 2) {
    const char *attribute = attributes[i];
    const char *value = attributes[i + 1];
    if (Str::isEqual(attribute, "alias")) {
      checkResolves("Host", attribute, value);
      host->addAlias(value);
    } else if (!Str::isEqual(attribute, "name") && !Str::isEqual(attribute, "appBase") &&
               !Str::isEqual(attribute, "certificate") &&
               !Str::isEqual(attribute, "certificateKey") && !Str::isEqual(attribute, "address")) {
      Error::warn("Warning: Unknown <Host> attribute '%s'\n", attribute);
    }
  }
  // The engine owns the host from here on and the local pointer is empty. The elements inside
  // <Host> find it again through the name in a.host, and addContext takes a relative docBase below
  // a.appBase.
  a.build->getEngine()->addHost(std::move(host));
  a.host = hostName;
  a.appBase = base;
}

std::unique_ptr<Logger> openLogger(ParseState &a, const char *element,
                                   const char *const *attributes, const char *rotateError) {
  std::string path = filePath(a, element, XMLParser::getAttribute("directory", attributes),
                              XMLParser::getAttribute("fileName", attributes));
  const char *rotate = XMLParser::getAttribute("rotate", attributes);
  // rotateError is itself the format, with one %s for the host's name, so a new caller has to pass
  // a literal of that shape.
  if (rotate && !isRotation(rotate)) THROW(AssertException, rotateError, a.host.c_str());
  auto logger = std::make_unique<Logger>(path.c_str());
  if (rotate) logger->setRotate(rotate);
  return logger;
}

void setLogger(ParseState &a, const char *element, const char *const *attributes) {
  Host *host = lookupHost(a.build->getEngine(), a.host);
  if (!host) THROW(AssertException, "<Host> '%s' not defined", a.host.c_str());
  auto logger =
      openLogger(a, element, attributes, "<Logger> for <Host> '%s': invalid rotate value");
  if (const char *timestamp = XMLParser::getAttribute("timestamp", attributes))
    logger->setTimestamp(flag(element, "timestamp", timestamp));
  // The host gets the logger only after the timestamp was accepted; a throw above closes the new
  // one and leaves the host's present logger in place.
  host->setLogger(std::move(logger));
}

void setAccessLogger(ParseState &a, const char *element, const char *const *attributes) {
  Host *host = lookupHost(a.build->getEngine(), a.host);
  if (!host) THROW(AssertException, "Host '%s' not defined", a.host.c_str());
  host->setAccessLogger(
      openLogger(a, element, attributes, "<AccessLogger> for <Host> '%s': invalid rotate value"));
}

void addParameter(ParseState &a, const char *const *attributes) {
  Host *host = lookupHost(a.build->getEngine(), a.host);
  if (!host) THROW(AssertException, "<Host> '%s' not defined", a.host.c_str());
  const char *name = XMLParser::getAttribute("name", attributes);
  if (isEmpty(name))
    THROW(AssertException, "%s", "The name attribute was not defined in the <Parameter> element");
  const char *value = XMLParser::getAttribute("value", attributes);
  // A parameter without a value is stored as an empty text, so it exists and does not look like
  // one that was never set.
  host->setParameter(name, value ? value : "");
}

// Finds or makes the context at a path of the current host, then applies the remaining attributes
// to it. The path and docBase are required even when the context exists already.
void addContext(ParseState &a, const char *element, const char *const *attributes) {
  const char *path = XMLParser::getAttribute("path", attributes);
  if (path == nullptr)
    THROW(AssertException, "%s", "The path attribute was not defined in the <Context> element");
  // The empty path is valid and stands for the default context. Any other must begin with '/': ""
  // and "/shop" pass, "shop" does not.
  if (strlen(path) > 4095 || (*path && *path != '/'))
    THROW(AssertException, "%s", "Invalid path attribute in <Context> element");
  const char *docBase = XMLParser::getAttribute("docBase", attributes);
  if (isEmpty(docBase))
    THROW(AssertException, "%s", "The docBase attribute was not defined in the <Context> element");
  Host *host = lookupHost(a.build->getEngine(), a.host);
  if (!host) THROW(AssertException, "Host '%s' not found", a.host.c_str());
  // Looked up as the context stores its path.
  std::string key = path;
  // The separator is cut in place by writing into the string's buffer, which does not change its
  // length: "/shop/" becomes "/shop" with a size of 6 until the resize() below makes it 5. Without
  // that the key would carry a NUL byte at its end.
  File::removeTrailingSeparator(key.data());
  key.resize(strlen(key.c_str()));
  Context *context = host->getContext(key.c_str());
  // A second element with the same path finds the first one's context: its docBase is not read
  // again, and the attributes below are applied on top of the earlier ones.
  if (context == nullptr) {
    std::string base = File::isPathAbsolute(docBase)
                           ? std::string(docBase)
                           : filePath(a, element, a.appBase.c_str(), docBase);
    // A relative docBase was held to kMaxPath by filePath(); only an absolute one is still
    // unmeasured here.
    if (File::isPathAbsolute(docBase) && base.size() > static_cast<size_t>(Build::kMaxName))
      THROW(AssertException,
            "The directory '%s' given in <%s> attribute '%s' is longer than %d characters", docBase,
            "Context", "docBase", Build::kMaxName);
    if (!File::isDirectory(base.c_str()))
      THROW(AssertException, "The directory '%s' given in <%s> attribute '%s' does not exist",
            base.c_str(), "Context", "docBase");
    auto made = std::make_unique<Context>();
    Builtins::install(*made);
    made->setContextPath(path);
    made->setDocBase(base.c_str());
    // made is empty after the move, so the loop below works on the pointer the host returns.
    context = host->addContext(std::move(made));
  }
  for (int i = 0; attributes && attributes[i]; i += 2) {
    const char *name = attributes[i];
    const char *value = attributes[i + 1];
    if (Str::isEqual(name, "path") || Str::isEqual(name, "docBase")) continue;
    if (Str::isEqual(name, "sessionTimeout")) {
      Fmt::Value time = amount(element, name, value);
      if (time.value <= 0) THROW(AssertException, "%s", "sessionTimeout must be > 0");
      context->setSessionTimeout(seconds(element, name, value, INT_MAX));
    } else if (Str::isEqual(name, "maxActiveSessions")) {
      int limit = number(element, name, value);
      // Zero or a negative number sets no limit and does not activate the session manager here.
      // With a limit the manager has to be activated first, since the limit is set on it.
      if (limit > 0) {
        context->activateSessionManager();
        context->getSessionManager()->setMaxActiveSessions(limit);
      }
    } else if (Str::isEqual(name, "saveSessions")) {
      context->setSaveSessions(flag(element, name, value));
    } else if (Str::isEqual(name, "reloadable")) {
      context->setReloadable(flag(element, name, value));
    } else {
      Error::warn("Warning: Unknown configure parameter '%s'\n", name);
    }
  }
  // A new context is registered under its path already; the empty path
  // makes it, new or not, the default context.
  if (*path == '\0') host->setDefaultContext(context);
}

void addSSLClientConfig(ParseState &a) {
  Host *host = lookupHost(a.build->getEngine(), a.host);
  if (!host) THROW(AssertException, "Host '%s' not defined", a.host.c_str());
  auto config = std::make_unique<SSLClientConfig>();
  // Taken before the move: only the ownership passes to the host, the object stays where it is, so
  // the pointer is good for the child elements that follow.
  a.sslClientConfig = config.get();
  host->setSSLClientConfig(std::move(config));
}

// One child of <SSLClientConfig>; false when name is none of them.
bool configureSSLClient(ParseState &a, const char *name, const char *const *attributes,
                        const char *text) {
  SSLClientConfig *config = a.sslClientConfig;
  if (Str::isEqual(name, "SelfSignedCertificate")) {
    const char *allow = XMLParser::getAttribute("allow", attributes);
    // Without the attribute the setting is false, as the && never reaches boolean(); a word that
    // is neither true nor false raises there. HostnameVerification below works the same way.
    config->setAllowSelfSigned(allow && boolean(name, "allow", allow));
  } else if (Str::isEqual(name, "CipherSuites")) {
    config->setCipherSuites(text);
  } else if (Str::isEqual(name, "Protocols")) {
    config->setProtocols(XMLParser::getAttribute("versions", attributes));
  } else if (Str::isEqual(name, "HostnameVerification")) {
    const char *enable = XMLParser::getAttribute("enable", attributes);
    config->setHostnameVerification(enable && boolean(name, "enable", enable));
  } else if (Str::isEqual(name, "ClientCertificate")) {
    const char *path = XMLParser::getAttribute("path", attributes);
    if (path == nullptr)
      THROW(AssertException, "%s", "<ClientCertificate> missing required path attribute");
    const char *keyPath = XMLParser::getAttribute("keyPath", attributes);
    if (keyPath == nullptr)
      THROW(AssertException, "%s", "<ClientCertificate> missing required keyPath attribute");
    // Both paths are tested and stored as written, without homePath().
    if (!File::isFile(path))
      THROW(AssertException,
            "<ClientCertificate> the path attribute '%s' is not a file or does not exist", path);
    if (!File::isFile(keyPath))
      THROW(AssertException,
            "<ClientCertificate> the keyPath attribute '%s' is not a file or does not exist",
            keyPath);
    config->setClientCertificate(path, keyPath);
  } else if (Str::isEqual(name, "CACertificatePath")) {
    const char *path = XMLParser::getAttribute("path", attributes);
    if (path == nullptr)
      THROW(AssertException, "%s", "<CACertificatePath> missing required path attribute");
    if (!File::existFile(path))
      THROW(AssertException, "<CACertificatePath> '%s' does not exist", path);
    config->setCACertificatePath(path);
  } else if (Str::isEqual(name, "HandshakeTimeout")) {
    const char *value = XMLParser::getAttribute("value", attributes);
    // Milliseconds, with a unit or without.
    Fmt::Value timeout = amount(name, "value", value);
    if (timeout.value <= 0) THROW(AssertException, "%s", "HandshakeTimeout must be > 0");
    config->setHandshakeTimeout(timeout.value);
  } else {
    // Left to the caller, which knows the parent element and raises the message for a child that
    // is not allowed.
    return false;
  }
  return true;
}

bool isOneOf(const char *name, std::initializer_list<const char *> names) {
  for (const char *candidate : names)
    if (Str::isEqual(name, candidate)) return true;
  return false;
}

void startDocument(ParseState &a) {
  const char *parsedHome = a.parsedHome.c_str();
  // parse() refuses a NULL home and one that is too long; an empty one gets as far as this.
  if (!(parsedHome && *parsedHome))
    THROW(AssertException, "%s", "The control file is read without a home directory");
  a.host.clear();
  a.state = State::Start;
  Error::debug("Start parsing the server xml file\n");
}

void endDocument(ParseState &a) {
  // Only </Server> leads to Done, so this catches a document that ends early or has no element in
  // it.
  if (a.state != State::Done)
    THROW(AssertException, "%s", "The XML Parser is not in the correct stop state");
  Error::debug("End parsing the server xml file\n");
}

[[noreturn]] void notAllowed(const char *name, const char *parent) {
  THROW(AssertException, "XML parse error -- element <%s> not allowed inside <%s>", name, parent);
}

void startElement(ParseState &a, const char *name, const char *const *attributes,
                  const char *text) {
  // An element with children moves the state down one level, and only after its object was built;
  // leaves such as Connector or Logger keep the state of their parent. Names are compared in any
  // letter case. A new element needs an entry here and one in endElement, or its end tag is
  // refused.
  switch (a.state) {
    case State::Start:
      if (!Str::isEqual(name, "Server"))
        THROW(AssertException, "XML parse error -- invalid element <%s>", name);
      a.state = State::Server;
      break;
    case State::Server:
      if (!Str::isEqual(name, "Service")) notAllowed(name, "Server");
      a.state = State::Service;
      break;
    case State::Service:
      if (Str::isEqual(name, "Connector")) {
        addConnector(a, name, attributes);
      } else if (Str::isEqual(name, "Engine")) {
        configureEngine(a, name, attributes);
        a.state = State::Engine;
      } else {
        notAllowed(name, "Service");
      }
      break;
    case State::Engine:
      if (Str::isEqual(name, "ErrorLogger")) {
        openErrorLog(a, name, attributes);
      } else if (Str::isEqual(name, "Realm")) {
        setRealmLogins(name, attributes);
        setRealmDatabase(a, name, attributes);
      } else if (Str::isEqual(name, "Host")) {
        addHost(a, name, attributes);
        a.state = State::Host;
      } else {
        notAllowed(name, "Engine");
      }
      break;
    case State::Host:
      if (Str::isEqual(name, "Logger")) {
        setLogger(a, name, attributes);
      } else if (Str::isEqual(name, "AccessLogger")) {
        setAccessLogger(a, name, attributes);
      } else if (Str::isEqual(name, "Context")) {
        addContext(a, name, attributes);
      } else if (Str::isEqual(name, "Parameter")) {
        addParameter(a, attributes);
      } else if (Str::isEqual(name, "SSLClientConfig")) {
        addSSLClientConfig(a);
        a.state = State::SSLClientConfig;
      } else {
        notAllowed(name, "Host");
      }
      break;
    case State::SSLClientConfig:
      if (!configureSSLClient(a, name, attributes, text)) notAllowed(name, "SSLClientConfig");
      break;
    case State::Done:
      // The root element is closed, so nothing may follow it.
      THROW(AssertException, "XML parse error -- invalid element %s;", name);
  }
}

// The parsing thread connects out with the default host's settings.
void endHost(ParseState &a) {
  // Done at the end tag because SSLClientConfig is a child of Host and has been read by now; at
  // the start tag there would be nothing to take. The thread only borrows the pointer, which is
  // why Build's destructor clears it before the engine goes.
  if (Str::isEqual(a.host.c_str(), a.defaultHost.c_str())) {
    if (Host *host = lookupHost(a.build->getEngine(), a.host))
      Thread::SSLClientConfig = host->getSSLClientConfig();
  }
  a.host.clear();
  a.appBase.clear();
}

void endElement(ParseState &a, const char *name) {
  bool accepted = false;
  // The tag of the state's own element steps up one level, the tag of a known child changes
  // nothing, and any other is refused. In State::Host, </Host> leads back to Engine, </Logger> is
  // accepted where it is, and </Engine> raises.
  switch (a.state) {
    // No element is open in these two states, so accepted stays false and any end tag raises.
    case State::Start:
    case State::Done:
      break;
    case State::Server:
      if ((accepted = Str::isEqual(name, "Server"))) a.state = State::Done;
      break;
    case State::Service:
      if ((accepted = Str::isEqual(name, "Service")))
        a.state = State::Server;
      else
        accepted = isOneOf(name, {"Connector", "Engine"});
      break;
    case State::Engine:
      if ((accepted = Str::isEqual(name, "Engine")))
        a.state = State::Service;
      else
        accepted = isOneOf(name, {"ErrorLogger", "Realm", "Host"});
      break;
    case State::Host:
      if ((accepted = Str::isEqual(name, "Host"))) {
        endHost(a);
        a.state = State::Engine;
      } else {
        accepted = isOneOf(name, {"Logger", "AccessLogger", "Context", "Parameter"});
      }
      break;
    case State::SSLClientConfig:
      if ((accepted = Str::isEqual(name, "SSLClientConfig"))) {
        // The host keeps the settings; the borrowed pointer ends with the element, so nothing
        // later can write through it.
        a.sslClientConfig = nullptr;
        a.state = State::Host;
      } else {
        accepted = isOneOf(
            name, {"SelfSignedCertificate", "CipherSuites", "Protocols", "HostnameVerification",
                   "ClientCertificate", "CACertificatePath", "HandshakeTimeout"});
      }
      break;
  }
  if (!accepted) THROW(AssertException, "XML parse error -- invalid element </%s>", name);
}

void readControlFile(ParseState &a, XMLParser *parser) {
  // The handlers hold a by reference and ignore the parser's user data, so a has to outlive the
  // parser. Build::parse sees to that by declaring its ParseState before the file.
  parser->setStartDocumentHandler([&a](void *) { startDocument(a); });
  parser->setEndDocumentHandler([&a](void *) { endDocument(a); });
  parser->setStartElementHandler([&a](const char *name, const char *const *attributes,
                                      const char *text,
                                      void *) { startElement(a, name, attributes, text); });
  parser->setEndElementHandler([&a](const char *name, void *) { endElement(a, name); });
  // Throwing here makes a syntax error leave parser->parse() the same way as a refused element, so
  // Build::parse adds the file and line to both in one place.
  parser->setErrorHandler([](const char *message, void *) {
    THROW(AssertException, "XML parse error -- %s", message);
  });
  parser->parse();
}

void atExit() { SSL::stop(); }

// Runs step, logging what it raises: destruction goes on.
template <typename Step>
void release(const char *what, Step step) noexcept {
  // Only what derives from std::exception is caught. The function is noexcept, so anything else
  // thrown by a step would end the process.
  try {
    step();
  } catch (const std::exception &e) {
    Error::error("Build: %s failed -- %s\n", what, e.what());
  }
}

// A TLS connector serves each host with its own certificate, and a client
// that names none with the default host's: when no host has one every
// handshake fails, and nobody can connect although the server started.
void checkSecureConnectors(const Build &build) {
  const Host *host = build.getEngine()->getDefaultHost();
  // One certificate on any host is enough to pass. Without a default host there is no name to
  // report, and start() refuses such a Build anyway.
  if (host == nullptr || build.getEngine()->anyCertificate()) return;
  // Walked in file order, so the message names the first Secure connector as the reader of the
  // file meets it.
  for (const HttpConnector *connector : build.connectorsInFileOrder())
    if (connector->getSecure())
      THROW(AssertException,
            "The <Connector> at port %d is Secure, but no certificate is defined for the default "
            "host '%s': set the certificate attribute of its <Host>",
            connector->getPort(), host->getName());
}

}  // namespace

void Build::init() {
  static std::once_flag once;
  // Runs once for the process, also when several threads call init() together: the others wait
  // until it is done. If it throws, the next call tries again.
  std::call_once(once, [] {
    OS::concurrency(0);
    SSL::start();
    // Registered after SSL::start(), so that SSL::stop() is not run at exit for a start that
    // raised. A failed registration is only logged and the server goes on.
    if (atexit(atExit) != 0)
      Error::error("%s: Cannot push cleanup routine to atexit() -- %s\n", Runtime::Name,
                   System::getLastError());
  });
}

Build::Build() {
  Config::init();
  engine_ = std::make_unique<Engine>();
  // addConnector, connectors() and connectorsInFileOrder() use the service without testing for
  // null, so the engine must have one before the file is read.
  engine_->setService(std::make_unique<Service>());
  // The results of these two calls are dropped: they are made so that both instances exist from
  // here on, to be filled while the file is read.
  Realm::getInstance();
  FileCache::getInstance();
}

Build::~Build() {
  // The parsing thread's outgoing settings belong to a host of this engine.
  Thread::SSLClientConfig = nullptr;
  release("freeing the default descriptor", [] { Config::destroy(); });
  // The engine goes before the file cache and the realm, so that none of its hosts and contexts
  // outlives them.
  release("freeing the engine", [this] { engine_.reset(); });
  release("freeing the file cache", [] { FileCache::free(); });
  release("freeing the realm", [] { Realm::free(); });
  // Set by parse() when it fails. The error log then stays open for the caller to report the
  // exception, the reactor is kept too, and no "stopped" message is written for a server that
  // never ran. In a normal end the log has stayed open until here for the failures release()
  // writes.
  if (keepErrorLog_) return;
  release("closing the error log", [] { Error::destroy(); });
  release("freeing the reactor", [] { Reactor::free(); });
  Error::error("%s %s stopped\n", Runtime::Name, Runtime::Version);
}

// Works in two stages. While the file is read, a failure is turned into one AssertException with
// the file's name and a line; after that, the default host, the certificates and the default
// descriptor are settled, and their exceptions pass unchanged. Either way the half-built Build is
// destroyed before the caller sees the exception.
std::unique_ptr<Build> Build::parse(const char *containerHome, const char *server_xml) {
  if (containerHome == nullptr) THROW(AssertException, "%s", "The home directory is missing");
  if (server_xml == nullptr) THROW(AssertException, "%s", "The control file is missing");
  std::unique_ptr<Build> build;
  ParseState a;
  std::unique_ptr<XMLFile> file;
  // what() points into the exception, which ends with its handler, so the text is copied. That
  // lets the cleanup below run outside the catch block.
  std::optional<std::string> failure;
  try {
    build = std::make_unique<Build>();
    a.build = build.get();
    if (strlen(containerHome) > static_cast<size_t>(kMaxName))
      THROW(AssertException, "The home directory '%s' is longer than %d characters", containerHome,
            kMaxName);
    a.parsedHome = containerHome;
    file = std::make_unique<XMLFile>(server_xml, &a);
    readControlFile(a, file->parser());
  } catch (const std::exception &e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    // The order matters: the line is asked for while the parser still exists, the file goes before
    // the Build its handlers fill, and keepErrorLog_ is set before reset() runs the destructor
    // that reads it.
    int line = file ? file->parser()->getCurrentLine() : 0;
    file.reset();
    if (build) build->keepErrorLog_ = true;
    build.reset();
    THROW(AssertException, "%s -- in '%s' near line %d", failure->c_str(), server_xml, line);
  }
  file.reset();
  try {
    // The name is empty only when the file had no Engine element, since configureEngine refuses an
    // empty one. The Build is then returned without a default host, and start() raises.
    if (!a.defaultHost.empty()) {
      Error::debug("Setting Host '%s' as default Host\n", a.defaultHost.c_str());
      // The lookup also takes an alias, so defaultHost need not repeat the name attribute of its
      // Host.
      Host *host = lookupHost(build->getEngine(), a.defaultHost);
      if (!host) THROW(AssertException, "Unknown Default Host '%s'", a.defaultHost.c_str());
      build->getEngine()->setDefaultHost(host);
    }
    // Has to follow setDefaultHost(): without a default host the check returns at once and would
    // find nothing.
    checkSecureConnectors(*build);
    std::string descriptor =
        Str::format("%s%sconf%sweb.xml", containerHome, File::SEPARATOR, File::SEPARATOR);
    // The default descriptor is optional: for the home /srv/yurn it is /srv/yurn/conf/web.xml, and
    // its absence leaves just a debug message. One that exists but cannot be read as a descriptor
    // makes parse() fail.
    if (File::existFile(descriptor.c_str()))
      Config::parseDeploy(descriptor.c_str());
    else
      Error::debug("Warning: default Deployment Descriptor not found in '%s'\n",
                   descriptor.c_str());
  } catch (...) {
    // The exception is on its way out and destroys build as it goes, so the flag has to be set now
    // to keep the log open.
    build->keepErrorLog_ = true;
    throw;
  }
  return build;
}

// Blocks for the life of the server: it returns after the reactor's loop has ended and the engine
// has been stopped. Missing parts are checked or filled in first, before anything runs.
void Build::start() {
  Host *host = engine_->getDefaultHost();
  if (host == nullptr) THROW(AssertException, "%s", "Default host is not defined");
  if (Realm::getInstance()->getDatabase() == nullptr)
    Error::warn("Warning: Realm database not defined.\n");
  // Without a Context of empty path, the directory ROOT below the default host's appBase serves as
  // one: /srv/yurn/webapps gives /srv/yurn/webapps/ROOT. Other hosts get no such context here.
  if (host->getDefaultContext() == nullptr) {
    std::string root =
        Str::format("%s%sROOT", host->getAppBase() ? host->getAppBase() : "", File::SEPARATOR);
    if (root.size() > static_cast<size_t>(kMaxName))
      THROW(AssertException,
            "Default ROOT appBase '%s' for the default Context is longer than %d characters",
            root.c_str(), kMaxName);
    if (!File::isDirectory(root.c_str()))
      THROW(AssertException, "Default ROOT appBase '%s' for the default Context does not exist",
            root.c_str());
    auto context = std::make_unique<Context>();
    Builtins::install(*context);
    context->setContextPath("");
    context->setDocBase(root.c_str());
    host->setDefaultContext(std::move(context));
  }
  // Set before the engine starts, so that a stop() arriving during the start finds an engine to
  // stop.
  engineStarted_ = true;
  try {
    engine_->start();
  } catch (...) {
    engineStarted_ = false;
    // A start that failed half way may have left parts running. The stop goes through release() so
    // that its own failure is logged and cannot take the place of the exception rethrown below.
    release("stopping the engine", [this] { engine_->stop(); });
    throw;
  }
  if (Runtime::Standalone) Error::error("%s %s started\n", Runtime::Name, Runtime::Version);
  Reactor *reactor = Reactor::getInstance();
  // Set before the start is reported and the loop entered: from here on stop() leaves the engine
  // to this thread.
  looping_ = true;
  OS::reportStarted();
  try {
    reactor->start();
  } catch (...) {
    // engineStarted_ stays true on this way out, so a later stop() finds looping_ false and stops
    // the engine itself.
    looping_ = false;
    throw;
  }
  looping_ = false;
  // Connectors wait for their workers when they stop, which they cannot do
  // inside the loop; whatever ended it, they stop now.
  if (engineStarted_) {
    // Cleared before the call, as in stop(), so that the engine is not stopped a second time.
    engineStarted_ = false;
    engine_->stop();
  }
}

void Build::stop() {
  Error::error("%s %s is shutting down.. (please wait)\n", Runtime::Name, Runtime::Version);
  // While the loop runs, only the reactor is told to stop, and start() stops the engine once the
  // loop has returned. Outside the loop nobody else would do it, so it happens here.
  if (!looping_ && engineStarted_) {
    engineStarted_ = false;
    engine_->stop();
  }
  Reactor::getInstance()->stop();
}

bool Build::hasAbandonedRequests() const {
  return engine_->getService() && engine_->getService()->getAbandonedRequests() > 0;
}

Realm *Build::realm() const { return Realm::getInstance(); }

const List<HttpConnector *> &Build::connectors() const {
  // A reference to the service's own list, not a copy: it changes with the service and ends with
  // the engine.
  return engine_->getService()->getConnectors();
}

std::vector<HttpConnector *> Build::connectorsInFileOrder() const {
  const List<HttpConnector *> &newestFirst = connectors();
  // Copies the pointers in reverse: connectors written as 8080, 8443 are listed as 8443, 8080 and
  // come back as 8080, 8443. The connectors themselves still belong to the service.
  return std::vector<HttpConnector *>(std::make_reverse_iterator(newestFirst.end()),
                                      std::make_reverse_iterator(newestFirst.begin()));
}

Host *Build::defaultHost() const {
  Host *host = engine_->getDefaultHost();
  // Raises where findHost() returns nullptr, so callers can use the result without a test.
  if (host == nullptr) THROW(AssertException, "%s", "The Default Host is not defined");
  return host;
}

Host *Build::findHost(const char *name) const {
  // lookupHost takes a std::string, and making one from a null pointer is undefined.
  if (name == nullptr) return nullptr;
  return lookupHost(engine_.get(), name);
}

}  // namespace yurn
