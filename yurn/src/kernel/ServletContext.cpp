/*
 * Reads a web application's deployment descriptor and afterwards answers what servlets ask about
 * their application. The XML parser's callbacks drive a table-based state machine, whose actions
 * load servlets and put mappings, MIME types, error pages and security rules into the servlet
 * context and its context. Lookups then serve that data, falling back to the container's Config
 * for MIME types and welcome files. Attributes are shared under a mutex, and resource paths are
 * checked as text before the file system sees them. setContext must come before parseConf and
 * before the getters for the document base and context path, which raise without a context.
 */
#include "kernel/ServletContext.hpp"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileInputStream.hpp"
#include "io/InputStream.hpp"
#include "kernel/Config.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "system/System.hpp"
#include "util/Str.hpp"
#include "util/VaCall.hpp"
#include "xml/XMLParser.hpp"

namespace yurn {

namespace {

// Whether path, after any run of "/" and "./", names WEB-INF or something
// below it, in any letter case.
bool isBelowWebInf(const char *path) noexcept {
  // With "/./WEB-INF/web.xml" the loop drops "/", "./" and stops at "WEB-INF/web.xml". A leading
  // "../" is not skipped; climbs() catches that one.
  for (;;) {
    if (*path == '/') {
      path++;
    } else if (path[0] == '.' && path[1] == '/') {
      path += 2;
    } else {
      break;
    }
  }
  // The eighth byte must end the segment, so "/WEB-INFO" does not match. It is read only after
  // seven letters matched, which keeps the read inside the string.
  return strncasecmp(path, "WEB-INF", 7) == 0 && (path[7] == '\0' || path[7] == '/');
}

// Whether path has a ".." segment, which could lead out of the document base.
bool climbs(const char *path) noexcept {
  // Both ends of the dots are checked: "/x/../y" matches, while "/a..b" and "/..." do not, since
  // there the dots are part of a longer name.
  for (const char *at = path; (at = strstr(at, "..")) != nullptr; at += 2) {
    bool segmentStart = at == path || at[-1] == '/';
    bool segmentEnd = at[2] == '\0' || at[2] == '/';
    if (segmentStart && segmentEnd) return true;
  }
  return false;
}

// Positions in the element tree of a deployment descriptor.
enum class State {
  // The numeric values index the table in ruleOf, so a new state with children goes before Done
  // and its row goes in the same place there. Done and Leaf have no row.
  Start,
  WebApp,
  Servlet,
  InitParam,
  ServletMapping,
  SessionConfig,
  MimeMapping,
  WelcomeFileList,
  ErrorPage,
  SecurityConstraint,
  WebResourceCollection,
  CsrfProtect,
  AuthConstraint,
  UserDataConstraint,
  IpConstraint,
  LoginConfig,
  FormLoginConfig,
  Done,
  Leaf  // an element without children: the state does not change
};

// A strict decimal int: an optional sign and digits, nothing else.
bool parseDecimal(const char *text, int &value) {
  // strtoll would skip leading white space by itself, so it is refused here.
  if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) return false;
  char *end;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  long long number = strtoll(text, &end, 10);
  // "12x" fails because end stops at the "x"; "3000000000" fits a long long but is above INT_MAX
  // and fails too. On failure value keeps what it had.
  if (end == text || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX)
    return false;
  value = static_cast<int>(number);
  return true;
}

// The one of values that text equals in any case, or NULL.
const char *canonical(const char *text, std::initializer_list<const char *> values) {
  // Returns the list's own pointer rather than text, so "confidential" comes back as
  // "CONFIDENTIAL". The callers pass literals, which last as long as the program.
  for (const char *value : values)
    if (Str::isEqual(text, value)) return value;
  return nullptr;
}

// One reading of a deployment descriptor into its servlet context and
// context. Names live in a temporary arena that goes with the reading.
class Descriptor {
 public:
  // The path is kept as a pointer and must outlive the descriptor; parseConf holds it in a string
  // declared earlier.
  Descriptor(ServletContext *servletContext, Context *context, const char *path)
      : servletContext_(servletContext), context_(context), path_(path) {}

  void startDocument() {
    state_ = State::Start;
    Error::debug("Start parsing the deployment descriptor '%s'\n", path_);
  }

  void endDocument() {
    // Done is reached only through the end tag of <web-app>, so a document that ends sooner raises
    // here.
    if (state_ != State::Done)
      THROW(AssertException, "%s", "The Parser is not in the correct stop state");
    Error::debug("End parsing the deployment descriptor '%s'\n", path_);
  }

  void startElement(const char *name, const char *text) {
    switch (state_) {
      case State::Start:
        if (!Str::isEqual(name, "web-app"))
          THROW(AssertException, "XML parse error -- invalid element <%s>", name);
        state_ = State::WebApp;
        return;
      case State::Done:
        THROW(AssertException, "XML parse error -- invalid element %s;", name);
      default:
        break;
    }
    // From here the table decides: the current state lists the children it allows, and an unknown
    // child raises. Start and Done are handled above because neither has children to look up.
    const Rule &rule = ruleOf(state_);
    const Element *element = childOf(rule, name);
    if (element == nullptr)
      THROW(AssertException, "XML parse error -- element <%s> not allowed inside <%s>", name,
            rule.element);
    // This concerns the text of an element that is present; nothing checks that an element occurs
    // at all.
    if (element->required && (text == nullptr || *text == '\0'))
      THROW(AssertException, "A value is required for the <%s> element", element->name);
    // The action runs at the start tag, with the text already known, and before the state changes.
    // A missing text becomes "", so actions need no null check.
    if (element->start) (this->*element->start)(text ? text : "");
    // A leaf keeps its parent's state: after <servlet-name> the state is still Servlet, and
    // endElement looks its end tag up among the children of <servlet>.
    if (element->state != State::Leaf) state_ = element->state;
  }

  void endElement(const char *name) {
    switch (state_) {
      case State::Start:
      case State::Done:
        THROW(AssertException, "XML parse error -- invalid element %s;", name);
      case State::WebApp:
        if (!Str::isEqual(name, "web-app"))
          THROW(AssertException, "XML parse error -- invalid element </%s>", name);
        state_ = State::Done;
        return;
      default:
        break;
    }
    const Rule &rule = ruleOf(state_);
    // The end tag of the state's own element leads back to the parent: </init-param> runs
    // clearName and returns to Servlet.
    if (Str::isEqual(name, rule.element)) {
      if (rule.end) (this->*rule.end)();
      state_ = rule.parent;
      return;
    }
    // What remains must be the end of a leaf. A child with children would have changed the state
    // at its start tag, so its end tag cannot be valid here.
    const Element *element = childOf(rule, name);
    if (element == nullptr || element->state != State::Leaf)
      THROW(AssertException, "XML parse error -- element <%s> not allowed inside <%s>", name,
            rule.element);
  }

 private:
  using Start = void (Descriptor::*)(const char *text);
  using End = void (Descriptor::*)();
  // A child element a state allows: its own state (Leaf for one without
  // children), whether its text is required, and what its start tag does.
  struct Element {
    const char *name;
    State state;
    bool required;
    Start start;
  };
  // A state with children: its own element, where its end tag leads and
  // what it does, and its children.
  struct Rule {
    const char *element;
    State parent;
    End end;
    std::span<const Element> children;
  };

  static const Rule &ruleOf(State state);

  static const Element *childOf(const Rule &rule, const char *name) {
    for (const Element &child : rule.children)
      if (Str::isEqual(name, child.name)) return &child;
    return nullptr;
  }

  // End tags.
  void clearServlet() {
    // Servlets, mappings, MIME mappings and error pages end here, so that no name, wrapper or code
    // of one element leaks into the next.
    servlet_.reset();
    name_ = nullptr;
    errorCode_ = 0;
  }
  // The servlet's name shares name_ with <param-name>, so it is gone after an <init-param>. A
  // <servlet-class> that follows raises; it has to come before the parameters.
  void clearName() { name_ = nullptr; }
  void endCollection() {
    // Reached only inside <security-constraint>, whose start tag has set constraint_.
    constraint_->addCollection(collection_);
    collection_ = nullptr;
  }
  void endConstraint() {
    // The context gets the constraint once its children are read; if one of them raises, it is
    // never added.
    context_->addSecurityConstraint(constraint_);
    constraint_ = nullptr;
  }
  // The pointer is kept, not cleared, because loginConfig() uses it to refuse a second
  // <login-config>.
  void endLoginConfig() { context_->setLoginConfig(loginConfig_); }

  // Start tags of <servlet> and <servlet-mapping>.
  void setName(const char *text) { name_ = Str::dup(&arena_, text); }
  void servletClass(const char *text) {
    if (name_ == nullptr)
      THROW(AssertException, "%s",
            "The <servlet-name> element must be defined before <servlet-class>");
    // The module is the last path component without its extension.
    char *module = Str::dup(&arena_, File::basename(text));
    // For "modules/hello.so" the copy holds "hello.so" and is cut in place to "hello". With
    // several dots only the part after the last one goes.
    if (char *dot = strrchr(module, '.')) *dot = '\0';
    std::shared_ptr<Wrapper> servlet = context_->getLoader()->load(module);
    if (servlet == nullptr) {
      // A servlet that does not load costs a warning, not the whole descriptor. Without a wrapper,
      // paramValue then drops the parameters that follow.
      Error::error("Warning: Cannot load servlet '%s'\n", module);
      return;
    }
    // The wrapper is named after the module; <servlet-name> serves for the pattern instead. With
    // name "hi" and module "hello", "/hi" is mapped to "hello" even if no <servlet-mapping>
    // follows.
    servlet->setName(module);
    std::string pattern = std::string("/") + name_;
    context_->addServletMapping(module, pattern.c_str());
    // Kept until </servlet> so that the <init-param> elements after it reach this wrapper.
    servlet_ = std::move(servlet);
  }
  void paramValue(const char *text) {
    if (name_ == nullptr)
      THROW(AssertException, "%s", "The <param-name> must be defined before <param-value>");
    if (servlet_) servlet_->addParameter(name_, text);
  }
  void mappedServlet(const char *text) {
    servlet_ = context_->getLoader()->lookup(text);
    if (servlet_ == nullptr) {
      // Clearing the name makes servletPattern ignore the patterns of this mapping, so an unknown
      // servlet is skipped and reading goes on.
      name_ = nullptr;
      Error::error("Warning: Cannot find Servlet '%s' to map\n", text);
      return;
    }
    // Mappings are made under the wrapper's own name, as in servletClass, not under the text of
    // this element.
    name_ = Str::dup(&arena_, servlet_->getName());
  }
  void servletPattern(const char *text) {
    if (name_ == nullptr) return;
    context_->addServletMapping(name_, strcmp(text, "/*") == 0 ? "/" : text);
  }

  // <session-config>, <mime-mapping>, <welcome-file-list>, <error-page>.
  void sessionTimeout(const char *text) {
    int seconds;
    // An empty element raises as well, since "" is not a number. The value is checked even when
    // the context has no session manager to take it.
    if (!parseDecimal(text, seconds))
      THROW(AssertException, "%s", "The <session-timeout> value is not a number");
    if (SessionManager *manager = context_->getSessionManager())
      manager->setMaxInactiveInterval(seconds);
  }
  void mimeType(const char *text) {
    // A type given before its <extension> has no key and is ignored.
    if (name_) servletContext_->addMimeType(name_, text);
  }
  void welcomeFile(const char *text) { servletContext_->addWelcomeFile(text); }
  void errorCode(const char *text) {
    if (!parseDecimal(text, errorCode_))
      THROW(AssertException, "%s", "The <error-code> value is not a number");
  }
  void location(const char *text) {
    // The text is joined to the document base without a separator: "/srv/app" and "/error.html"
    // give "/srv/app/error.html". The document base is not null here, because parseConf returns
    // early without one.
    if (text[0] != '/')
      THROW(AssertException, "The value '%s' for <location> must start with a '/'", text);
    std::string file = std::string(context_->getDocBase()) + text;
    if (file.size() > static_cast<size_t>(ServletContext::kMaxDescriptorPath))
      THROW(AssertException, "The file '%s' for <location> is longer than %d characters",
            file.c_str(), ServletContext::kMaxDescriptorPath);
    if (!File::existFile(file.c_str()))
      THROW(AssertException, "The file '%s' in <location>%s</location> does not exist.",
            file.c_str(), text);
    // The context gets the path as written, not the file name. The code is the one read so far, so
    // <error-code> must come first; without it the code is 0.
    context_->setErrorPage(errorCode_, text);
  }

  // <security-constraint> and its children.
  void securityConstraint(const char *) {
    // Constraints, collections and the login configuration come from the context's arena, because
    // they outlive this reading, unlike the names in arena_.
    constraint_ = SecurityConstraint::alloc(context_->getArena());
  }
  void displayName(const char *text) { constraint_->setDisplayName(text); }
  void collection(const char *) { collection_ = SecurityCollection::alloc(context_->getArena()); }
  void collectionName(const char *text) { collection_->setName(text); }
  void description(const char *text) { collection_->setDescription(text); }
  void pattern(const char *text) { collection_->addPattern(text); }
  void method(const char *text) { collection_->addMethod(text); }
  void csrfProtect(const char *) {
    // Raised at the start tag, before any pattern of the element is added.
    if (context_->getSessionManager() == nullptr)
      THROW(AssertException,
            "web.xml: CSRF protection require Context to have session activated. Please edit "
            "<Context> with path '%s' in server.xml and set maxActiveSessions to a number larger "
            "than zero.",
            context_->getContextPath());
  }
  void csrfPattern(const char *text) { collection_->addPatternWithCSRFProtection(text); }
  void role(const char *text) { constraint_->addAuthRole(text); }
  // Kept in upper case, the form the security check compares with.
  void transportGuarantee(const char *text) {
    const char *guarantee = canonical(text, {"CONFIDENTIAL", "INTEGRAL", "NONE"});
    if (guarantee == nullptr)
      THROW(AssertException,
            "Invalid value '%s' for <transport-guarantee> use one of CONFIDENTIAL, INTEGRAL or "
            "NONE",
            text);
    constraint_->setUserConstraint(guarantee);
  }
  void ipAddress(const char *text) { constraint_->addIpAddress(text); }

  // <login-config> and its children.
  void loginConfig(const char *) {
    if (loginConfig_) THROW(AssertException, "%s", "Only one <login-config> element is allowed");
    loginConfig_ = LoginConfig::alloc(context_->getArena());
  }
  // Kept in upper case: the security check picks the authenticator by the
  // first letter.
  void authMethod(const char *text) {
    // An unknown method raises here, so later steps see one of these three spellings.
    const char *method = canonical(text, {"BASIC", "FORM", "CLIENT_CERT"});
    if (method == nullptr)
      THROW(AssertException, "Authentication method '%s' is not supported", text);
    loginConfig_->setAuthMethod(method);
  }
  void realmName(const char *text) { loginConfig_->setRealmName(text); }
  void formLoginConfig(const char *) {
    const char *method = loginConfig_->getAuthMethod();
    // authMethod passed on the upper-case spelling, so bytes can be compared. <auth-method> has to
    // come before this element, or there is no "FORM" to find.
    if (!Str::isByteEqual(method, "FORM"))
      THROW(AssertException, "form-login-config is invalid for authentication method '%s'",
            method ? method : "null");
  }
  void loginPage(const char *text) {
    if (text[0] != '/') THROW(AssertException, "%s", "The form-login-page URL must start with '/'");
    loginConfig_->setLoginPage(text);
  }
  void errorPage(const char *text) {
    if (text[0] != '/') THROW(AssertException, "%s", "The form-error-page URL must start with '/'");
    loginConfig_->setErrorPage(text);
  }

  ServletContext *servletContext_;
  Context *context_;
  const char *path_;
  Arena arena_;  // the names below
  State state_ = State::Start;
  std::shared_ptr<Wrapper> servlet_;
  // Holds the last <servlet-name>, <param-name> or <extension>; null when none was read or the
  // mapped servlet is unknown.
  const char *name_ = nullptr;
  int errorCode_ = 0;
  yurn::LoginConfig *loginConfig_ = nullptr;
  // Set only between the start and end tags of <web-resource-collection>; constraint_ likewise for
  // <security-constraint>.
  SecurityCollection *collection_ = nullptr;
  yurn::SecurityConstraint *constraint_ = nullptr;
};

const Descriptor::Rule &Descriptor::ruleOf(State state) {
  using D = Descriptor;
  constexpr State Leaf = State::Leaf;
  // The tables are static because the spans in rules point into them and a reference to a row is
  // returned. Order within a table does not matter, as children are found by name; where order in
  // the document counts, the actions enforce it.
  static const Element webApp[] = {
      {"servlet", State::Servlet, false, nullptr},
      {"servlet-mapping", State::ServletMapping, false, nullptr},
      {"session-config", State::SessionConfig, false, nullptr},
      {"mime-mapping", State::MimeMapping, false, nullptr},
      {"welcome-file-list", State::WelcomeFileList, false, nullptr},
      {"error-page", State::ErrorPage, false, nullptr},
      {"security-constraint", State::SecurityConstraint, false, &D::securityConstraint},
      {"login-config", State::LoginConfig, false, &D::loginConfig}};
  static const Element servlet[] = {{"servlet-name", Leaf, true, &D::setName},
                                    {"servlet-class", Leaf, true, &D::servletClass},
                                    {"init-param", State::InitParam, false, nullptr}};
  // The value may be empty: <param-value/> sets the parameter to "".
  static const Element initParam[] = {{"param-name", Leaf, true, &D::setName},
                                      {"param-value", Leaf, false, &D::paramValue}};
  static const Element servletMapping[] = {{"servlet-name", Leaf, true, &D::mappedServlet},
                                           {"url-pattern", Leaf, true, &D::servletPattern}};
  static const Element sessionConfig[] = {{"session-timeout", Leaf, false, &D::sessionTimeout}};
  // The extension is written without its dot, the form in which getMimeType looks it up.
  static const Element mimeMapping[] = {{"extension", Leaf, true, &D::setName},
                                        {"mime-type", Leaf, true, &D::mimeType}};
  static const Element welcomeFileList[] = {{"welcome-file", Leaf, true, &D::welcomeFile}};
  // An <error-code> without text passes the table but still raises in its action, which cannot
  // parse "".
  static const Element errorPage[] = {{"error-code", Leaf, false, &D::errorCode},
                                      {"location", Leaf, true, &D::location}};
  static const Element securityConstraint[] = {
      {"display-name", Leaf, false, &D::displayName},
      {"web-resource-collection", State::WebResourceCollection, false, &D::collection},
      {"auth-constraint", State::AuthConstraint, false, nullptr},
      {"user-data-constraint", State::UserDataConstraint, false, nullptr},
      {"ip-constraint", State::IpConstraint, false, nullptr}};
  static const Element collection[] = {
      {"web-resource-name", Leaf, false, &D::collectionName},
      {"description", Leaf, false, &D::description},
      {"url-pattern", Leaf, true, &D::pattern},
      {"http-method", Leaf, true, &D::method},
      {"csrf-protect", State::CsrfProtect, false, &D::csrfProtect}};
  // The same element name as in the collection, but a different action: here the pattern is added
  // for CSRF protection.
  static const Element csrfProtect[] = {{"url-pattern", Leaf, true, &D::csrfPattern}};
  static const Element authConstraint[] = {{"role-name", Leaf, true, &D::role}};
  static const Element userDataConstraint[] = {
      {"transport-guarantee", Leaf, true, &D::transportGuarantee}};
  static const Element ipConstraint[] = {{"ip-address", Leaf, true, &D::ipAddress}};
  static const Element loginConfig[] = {
      {"auth-method", Leaf, true, &D::authMethod},
      {"realm-name", Leaf, true, &D::realmName},
      {"form-login-config", State::FormLoginConfig, false, &D::formLoginConfig}};
  static const Element formLoginConfig[] = {{"form-login-page", Leaf, true, &D::loginPage},
                                            {"form-error-page", Leaf, true, &D::errorPage}};
  // In the order of State.
  static const Rule rules[] = {
      {"", State::Start, nullptr, {}},
      {"web-app", State::Done, nullptr, webApp},
      {"servlet", State::WebApp, &D::clearServlet, servlet},
      {"init-param", State::Servlet, &D::clearName, initParam},
      {"servlet-mapping", State::WebApp, &D::clearServlet, servletMapping},
      {"session-config", State::WebApp, nullptr, sessionConfig},
      {"mime-mapping", State::WebApp, &D::clearServlet, mimeMapping},
      {"welcome-file-list", State::WebApp, nullptr, welcomeFileList},
      {"error-page", State::WebApp, &D::clearServlet, errorPage},
      {"security-constraint", State::WebApp, &D::endConstraint, securityConstraint},
      {"web-resource-collection", State::SecurityConstraint, &D::endCollection, collection},
      {"csrf-protect", State::WebResourceCollection, nullptr, csrfProtect},
      {"auth-constraint", State::SecurityConstraint, nullptr, authConstraint},
      {"user-data-constraint", State::SecurityConstraint, nullptr, userDataConstraint},
      {"ip-constraint", State::SecurityConstraint, nullptr, ipConstraint},
      {"login-config", State::WebApp, &D::endLoginConfig, loginConfig},
      {"form-login-config", State::LoginConfig, nullptr, formLoginConfig}};
  // The assertion counts rows and cannot see two that are swapped, so their order must be kept by
  // hand.
  static_assert(std::size(rules) == static_cast<size_t>(State::Done));
  // The index stays in range because both callers handle Done before asking, and Leaf is never
  // stored in state_.
  return rules[static_cast<size_t>(state)];
}

// Closes a file descriptor when the reading ends, however it ends.
struct OpenFile {
  // Negative while nothing is open; the destructor then leaves it alone.
  int fd;
  ~OpenFile() {
    if (fd >= 0) File::close(fd);
  }
};

}  // namespace

// The arena belongs to the caller and must outlive this object, since MIME types and welcome file
// names are copied into it.
ServletContext::ServletContext(Arena *arena)
    : arena_(arena), mimeTypes_(100, Str::cmp, Str::hash, arena), welcomeFiles_(arena) {
  if (arena == nullptr) THROW(AssertException, "%s", "The servlet context is given no arena");
  // The container's defaults exist before any context looks them up, also
  // for a context made without reading conf/web.xml.
  Config::init();
}

void ServletContext::setContext(Context *context) {
  if (context == nullptr) THROW(AssertException, "%s", "The servlet context is given no context");
  context_ = context;
  // Takes the loader the context has at this moment, so the context should have its loader before
  // this call.
  loader_ = context->getLoader();
}

void ServletContext::parseConf() {
  if (context_ == nullptr) THROW(AssertException, "%s", "The servlet context has no context");
  const char *docBase = context_->getDocBase();
  if (docBase == nullptr) return;
  std::string path =
      Str::format("%s%sWEB-INF%s%s", docBase, File::SEPARATOR, File::SEPARATOR, "web.xml");
  // A cut path would name another file.
  if (path.size() > static_cast<size_t>(kMaxDescriptorPath))
    THROW(AssertException, "The deployment descriptor path '%s' is longer than %d characters",
          path.c_str(), kMaxDescriptorPath);
  if (!File::isFile(path.c_str())) {
    // A missing descriptor is no error: the application runs with the container's MIME types and
    // welcome files. A descriptor that exists but cannot be read through raises.
    Error::warn("Warning: Deployment descriptor '%s' cannot be loaded\n", path.c_str());
    return;
  }
  // Declared before the parser so that it outlives it: the parser's handlers hold a reference to
  // it.
  Descriptor descriptor(this, context_, path.c_str());
  // Destroyed in reverse: the parser, then its stream, then the file.
  OpenFile file{-1};
  // Stream and parser are declared outside the try so that the catch can still ask the parser for
  // its line.
  std::unique_ptr<InputStream> stream;
  std::unique_ptr<XMLParser> parser;
  try {
    // Read through a file descriptor rather than a file URL, so that no byte
    // of the path is taken for URL syntax.
    file.fd = File::open(path.c_str(), "r");
    if (file.fd < 0)
      THROW(IOException, "Cannot open the file '%s' for reading -- %s", path.c_str(),
            System::getLastError());
    stream = std::make_unique<InputStream>(file.fd);
    parser = XMLParser::createFromStream(stream.get(), nullptr);
    parser->setStartDocumentHandler([&descriptor](void *) { descriptor.startDocument(); });
    parser->setEndDocumentHandler([&descriptor](void *) { descriptor.endDocument(); });
    parser->setStartElementHandler([&descriptor](const char *name, const char *const *,
                                                 const char *text,
                                                 void *) { descriptor.startElement(name, text); });
    parser->setEndElementHandler(
        [&descriptor](const char *name, void *) { descriptor.endElement(name); });
    // Raising here turns a syntax error into an exception that leaves parse() and gets the file
    // and line added below.
    parser->setErrorHandler([](const char *message, void *) {
      THROW(AssertException, "XML parse error -- %s", message);
    });
    parser->parse();
  } catch (const std::exception &e) {
    // The line is 0 if the failure came before the parser was made. What earlier elements already
    // added to the context is not taken back.
    THROW(AssertException, "%s in '%s' at line %d", e.what(), path.c_str(),
          parser ? parser->getCurrentLine() : 0);
  }
}

void *ServletContext::getAttribute(std::string_view name) const {
  // The key is built before the lock is taken, so that its allocation does not hold up other
  // threads.
  std::string key(name);
  std::lock_guard guard(mutex_);
  auto at = attributes_.find(key);
  // The mutex guards the table, not the object behind the pointer; callers that share the object
  // must guard it themselves.
  return at == attributes_.end() ? nullptr : at->second;
}

void *ServletContext::setAttribute(const std::string &name, void *value) {
  // This comes before the lock because removeAttribute takes the same mutex.
  if (value == nullptr) return removeAttribute(name);
  std::lock_guard guard(mutex_);
  auto [at, added] = attributes_.try_emplace(name, value);
  if (added) return nullptr;
  // The replaced pointer goes back to the caller, as nothing here frees it. Setting "a" to p
  // returns null, then to q returns p, then to null returns q.
  return std::exchange(at->second, value);
}

void *ServletContext::removeAttribute(std::string_view name) {
  std::string key(name);
  std::lock_guard guard(mutex_);
  auto at = attributes_.find(key);
  if (at == attributes_.end()) return nullptr;
  void *value = at->second;
  attributes_.erase(at);
  return value;
}

namespace {

// A string_view must not be built from a null pointer, so null becomes an empty view.
std::string_view orEmpty(const char *text) { return text ? text : std::string_view(); }

char *arenaCopy(Arena *arena, std::string_view text) {
  // An empty view may have a null data pointer, which "" replaces. The length is passed because a
  // view need not be terminated.
  return Str::ndup(arena, text.data() ? text.data() : "", static_cast<int>(text.size()));
}

}  // namespace

std::string_view ServletContext::getDocumentBase() const {
  if (context_ == nullptr) THROW(AssertException, "%s", "The servlet context has no context");
  // A context without a document base gives an empty view; only a missing context raises.
  return orEmpty(context_->getDocBase());
}

std::string_view ServletContext::getContextPath() const {
  if (context_ == nullptr) THROW(AssertException, "%s", "The servlet context has no context");
  return orEmpty(context_->getContextPath());
}

void ServletContext::addMimeType(std::string_view extension, std::string_view type) {
  // The caller's view may end with the call, so the stored type is a copy.
  const char *copy = arenaCopy(arena_, type);
  std::string key(extension);
  if (mimeTypes_.has(key.c_str()))
    mimeTypes_.put(key.c_str(), copy);
  else
    mimeTypes_.put(arenaCopy(arena_, extension), copy);
}

std::optional<std::string_view> ServletContext::getMimeType(std::string_view path) const {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The extension alone, which fits the string's own room.
  std::string text(path.substr(dot));
  // For "/a/b.tar.gz" the text is ".gz": the application's map is asked for "gz" first, then
  // Config for ".gz". For a path ending in a dot the map is asked for "", still inside the string.
  const char *type = mimeTypes_.get(text.c_str() + 1);
  if (type == nullptr) type = Config::getMimeType(text.c_str());
  if (type == nullptr) return std::nullopt;
  return type;
}

void ServletContext::addWelcomeFile(std::string_view name) {
  welcomeFiles_.push(arenaCopy(arena_, name));
}

std::vector<std::string_view> ServletContext::getWelcomeFiles() const {
  // The application's list replaces the container's rather than adding to it: one <welcome-file>
  // is enough to hide the defaults. The views point at the stored names and copy no text.
  const List<const char *> &names =
      welcomeFiles_.length() > 0 ? welcomeFiles_ : Config::getWelcomeFiles();
  return std::vector<std::string_view>(names.begin(), names.end());
}

bool ServletContext::isOutOfBounds(const char *path) noexcept {
  return isBelowWebInf(path) || climbs(path);
}

std::optional<std::string> ServletContext::getRealPath(std::string_view resource) const {
  // realpath() and the checks below read a terminated text.
  std::string path(resource);
  // The text is refused before any file system call is made for it.
  if (isOutOfBounds(path.c_str())) return std::nullopt;
  const char *docBase = context_ ? context_->getDocBase() : nullptr;
  if (docBase == nullptr) return std::nullopt;
  char candidate[kMaxPath + 1];
  // A cut candidate could name another file: too long is no file.
  if (snprintf(candidate, sizeof candidate, "%s%s", docBase, path.c_str()) > kMaxPath)
    return std::nullopt;
  char resolved[PATH_MAX];
  // realpath fails for a file that does not exist, so a result names one that existed at the time
  // of the call. It also resolves links, so the result can differ from the candidate.
  if (realpath(candidate, resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::unique_ptr<FileInputStream> ServletContext::getResourceAsStream(std::string_view path) const {
  std::optional<std::string> real = getRealPath(path);
  if (!real) return nullptr;
  // The constructor takes a format, so the path is passed as an argument; a "%" in a file name
  // then stays as it is.
  File file("%s", real->c_str());
  return std::make_unique<FileInputStream>(file);
}

void ServletContext::log(const char *format, ...) {
  // Without a context there is no log to write to, and the message is dropped.
  if (format == nullptr || context_ == nullptr) return;
  VA_CALL(ap, format, context_->vlog(format, ap));
}

}  // namespace yurn
