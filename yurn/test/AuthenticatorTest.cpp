// The security check through the real connector on loopback: a host with
// contexts under form login, Basic login, client-certificate login and no
// login configuration, over a realm in an SQLite database made from the
// repository's schema; clients speak raw HTTP, some from other loopback
// addresses, to show how failed logins are logged and held back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "HeapWatch.hpp"
#include "NetSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "event/Reactor.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "http/Principal.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/LoginConfig.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "kernel/Service.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/UserDirectory.hpp"
#include "kernel/Wrapper.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "runtime/Runtime.hpp"
#include "server/Builtins.hpp"
#include "ssl/SSL.hpp"
#include "system/Base64.hpp"
#include "system/Crypto.hpp"
#include "system/Time.hpp"

namespace yurn {
namespace {

using namespace std::chrono_literals;
using test::kPatience;

// Servlets

// "page <user> <auth type> <uri>", "-" for what is missing; the parameter
// "session" makes a session first.
void page(HttpRequest *request, HttpResponse *response) {
  if (request->getParameter("session")) request->getSession(true);
  std::string user(request->getRemoteUser().value_or("-"));
  std::string type(request->getAuthType().value_or("-"));
  response->getOutputStream()->print("page %s %s %s", user.c_str(), type.c_str(),
                                     std::string(request->getRequestURI()).c_str());
}

void loginPage(HttpRequest *, HttpResponse *response) {
  response->getOutputStream()->print("login page");
}

void errorPage(HttpRequest *, HttpResponse *response) {
  response->getOutputStream()->print("error page");
}

// "<inactivity interval> <CSRF switch attribute or ->" of the session.
void sessionInfo(HttpRequest *request, HttpResponse *response) {
  HttpSession *session = request->getSession(false);
  if (session == nullptr) return;
  std::string csrf = session->getAttribute("y_csrf_protection").value_or("-");
  response->getOutputStream()->print(
      "%lld %s", static_cast<long long>(session->getMaxInactiveInterval()), csrf.c_str());
}

// Clients

struct Reply {
  int status = 0;  // 0: no whole reply came
  std::string head;
  std::string body;

  // Every value of a header, in the order sent.
  std::vector<std::string> headers(const std::string &name) const {
    std::vector<std::string> values;
    std::string key = "\r\n" + lower(name) + ":";
    std::string text = lower(head);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t value = head.find_first_not_of(' ', at + key.size());
      values.push_back(head.substr(value, head.find("\r\n", value) - value));
    }
    return values;
  }
  // The first value of a header, "" when absent.
  std::string header(const std::string &name) const {
    std::vector<std::string> values = headers(name);
    return values.empty() ? "" : values.front();
  }
  // The session id of the last Set-Cookie of "ysessionid", "" when none.
  std::string sessionCookie() const { return cookieValue(sessionSetCookie()); }
  std::string sessionSetCookie() const {
    std::string found;
    for (const std::string &cookie : headers("Set-Cookie"))
      if (cookie.rfind("ysessionid=", 0) == 0) found = cookie;
    return found;
  }

  // The value of the last Set-Cookie of name, "" when none.
  std::string cookie(const std::string &name) const {
    std::string found;
    for (const std::string &setCookie : headers("Set-Cookie"))
      if (setCookie.rfind(name + "=", 0) == 0) found = setCookie;
    return cookieValue(found);
  }

  static std::string cookieValue(const std::string &setCookie) {
    if (setCookie.empty()) return "";
    size_t start = setCookie.find('=') + 1;
    return setCookie.substr(start, setCookie.find(';') - start);
  }

 private:
  static std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

// A connection to port on 127.0.0.1 from the loopback address source.
test::Fd connectFrom(const char *source, int port) {
  test::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0)
    return test::Fd();
  socklen_t length;
  struct sockaddr_storage target = test::loopback(4, port, &length);
  if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&target), length) != 0)
    return test::Fd();
  return fd;
}

// A request sent on a connection of its own, from source when given; no
// descriptor when it cannot be sent.
test::Fd sendRequest(int port, const std::string &request, const char *source = nullptr) {
  test::Fd fd = source ? connectFrom(source, port) : test::connectTo(4, port);
  if (fd.get() < 0) return fd;
  struct timeval patience = {kPatience / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return test::Fd();
  return fd;
}

// The reply on fd, read to the connection's end.
Reply receive(int fd) {
  std::string data;
  char bytes[65536];
  for (ssize_t n; (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0;)
    data.append(bytes, static_cast<size_t>(n));
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  Reply reply{std::stoi(data.substr(9, 3)), data.substr(0, end + 2), data.substr(end + 4)};
  if (reply.header("Transfer-Encoding") == "chunked") {
    std::string body;
    for (size_t at = 0;;) {
      size_t line = reply.body.find("\r\n", at);
      size_t size = std::stoul(reply.body.substr(at, line - at), nullptr, 16);
      if (size == 0) break;
      body += reply.body.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
    reply.body = body;
  }
  return reply;
}

// One request on a connection of its own, read to the connection's end.
Reply ask(int port, const std::string &request, const char *source = nullptr) {
  test::Fd fd = sendRequest(port, request, source);
  if (fd.get() < 0) return {};
  return receive(fd.get());
}

std::string cookieLine(const std::string &session) {
  return session.empty() ? "" : "Cookie: ysessionid=" + session + "\r\n";
}

// A login form as the browser keeps it: its session's id and the proof that
// came with it.
struct Form {
  std::string session;
  std::string proof;
};

// The Cookie header of a browser holding session and proof, each left out
// when empty.
std::string cookies(const std::string &session, const std::string &proof) {
  std::string items;
  if (!session.empty()) items = "ysessionid=" + session;
  if (!proof.empty()) items += (items.empty() ? "" : "; ") + std::string("yloginproof=") + proof;
  return items.empty() ? "" : "Cookie: " + items + "\r\n";
}

std::string cookies(const Form &form) { return cookies(form.session, form.proof); }

std::string get(const std::string &path, const std::string &session = "",
                const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         cookieLine(session) + extra + "\r\n";
}

std::string post(const std::string &path, const std::string &body, const std::string &session,
                 const std::string &extra = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n" +
         cookieLine(session) + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string basic(const std::string &credentials, const std::string &scheme = "Basic") {
  std::string encoded(Base64::encodedSize(credentials.size()), '\0');
  encoded.resize(Base64::encode(encoded.data(), credentials.data(), credentials.size()));
  return "Authorization: " + scheme + " " + encoded + "\r\n";
}

// Every byte of text as %XX, as a form body may carry it.
std::string formEncoded(const std::string &text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) encoded += {'%', kHex[c >> 4], kHex[c & 15]};
  return encoded;
}

std::string shaForm(const char *password) {
  char stored[Crypto::kPasswordSize];
  return Crypto::shaPassword(password, stored);
}

// Clients guessing user's password through the login form from one
// address at once, each on a thread of its own, posting without waiting for
// the answers, which may be held; they stop with the object.
class Guessers {
 public:
  Guessers(int port, const char *source, const std::string &session, const std::string &user,
           int clients, int each)
      : sent_(clients) {
    for (int client = 0; client < clients; client++)
      threads_.emplace_back([=, this] {
        for (int i = 0; i < each; i++) {
          std::string guess =
              "y_username=" + user + "&y_password=guess" + std::to_string(client * each + i);
          // A path of its own keeps its log line from being taken for a
          // repeat of the one before.
          std::string path = "/guess" + std::to_string(client * each + i) + "/y_security_check";
          sent_[client].push_back(sendRequest(port, post(path, guess, session), source));
        }
      });
  }
  ~Guessers() {
    for (std::thread &thread : threads_) thread.join();
  }
  Guessers(const Guessers &) = delete;
  Guessers &operator=(const Guessers &) = delete;

 private:
  std::vector<std::vector<test::Fd>> sent_;
  std::vector<std::thread> threads_;
};

// A user directory in place of the realm: the one user "zed", password
// "pw", role collector; it counts the logins asked of it.
class OneUser : public UserDirectory {
 public:
  dunnel::ConnectionPool *getDatabase() const noexcept override { return nullptr; }
  bool hasUsers() const noexcept override { return true; }
  std::shared_ptr<Principal> getPrincipal(const char *name) override {
    return name && std::string_view(name) == "zed" ? zed() : nullptr;
  }
  Login login(const char *, const char *user, const char *password) override {
    logins++;
    if (!user || !password || std::string_view(user) != "zed" || std::string_view(password) != "pw")
      return {};
    return {zed()};
  }

  std::atomic<int> logins{0};

 private:
  static std::shared_ptr<Principal> zed() {
    auto principal = std::make_shared<Principal>("zed", "-");
    principal->addRole("collector");
    principal->increment();
    return principal;
  }
};

// Builders of the contexts' security configuration, in the context's arena.

struct ConstraintRule {
  std::vector<const char *> patterns = {};
  std::vector<const char *> csrfPatterns = {};
  std::vector<const char *> methods = {};
  std::vector<const char *> roles = {};
  std::vector<const char *> addresses = {};
  const char *guarantee = "NONE";
};

void addConstraint(Context *context, const ConstraintRule &rule) {
  SecurityCollection *collection = SecurityCollection::alloc(context->getArena());
  for (const char *pattern : rule.patterns) collection->addPattern(pattern);
  for (const char *pattern : rule.csrfPatterns) collection->addPatternWithCSRFProtection(pattern);
  for (const char *method : rule.methods) collection->addMethod(method);
  SecurityConstraint *constraint = SecurityConstraint::alloc(context->getArena());
  constraint->addCollection(collection);
  for (const char *role : rule.roles) constraint->addAuthRole(role);
  for (const char *address : rule.addresses) constraint->addIpAddress(address);
  constraint->setUserConstraint(rule.guarantee);
  context->addSecurityConstraint(constraint);
}

void setLogin(Context *context, const char *method, const char *realmName = nullptr) {
  LoginConfig *config = LoginConfig::alloc(context->getArena());
  config->setAuthMethod(method);
  config->setLoginPage("/login");
  config->setErrorPage("/failed");
  if (realmName) config->setRealmName(realmName);
  context->setLoginConfig(config);
}

// The fixture: the host "localhost" with
//   ""         form login; sessions; pages /login and /failed; /session shows
//              the session; every other path the page servlet;
//   "/agent"   Basic login (realm "Agents"), role collector on everything;
//   "/cert"    client-certificate login on everything;
//   "/nologin" a constraint with a role and no login configuration;
// a realm with ann (admin), bob (collector), colon (collector, password
// "a:b"), eve (no roles), okpw and longpw (collector, passwords of 135 and
// 140 characters), all with the password "secret" unless said; the
// connector on a free loopback port with the redirect port 8443.
class AuthenticatorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    SSL::start();
    Crypto::start();
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    Error::init(dir_.path("error.log").c_str());
    makeRealm();
    engine_ = std::make_unique<Engine>();
    engine_->setService(std::make_unique<Service>());
    auto made = std::make_unique<Host>();
    made->setName("localhost");
    made->setAppBase(dir_.path().c_str());
    Host *host = engine_->addHost(std::move(made));
    engine_->setDefaultHost(host);

    Context *root = host->setDefaultContext(newContext(""));
    root->activateSessionManager();
    setLogin(root, "FORM");
    root->addServlet("Page", "/", test::calling(page, page));
    // A failed login post is forwarded as a POST.
    root->addServlet("Login", "/login", test::calling(loginPage, loginPage));
    root->addServlet("Failed", "/failed", test::calling(errorPage, errorPage));
    root->addServlet("Session", "/session", test::calling(sessionInfo));
    addConstraint(root, {.patterns = {"/admin/*", "/login", "/failed"}, .roles = {"admin"}});
    addConstraint(root, {.patterns = {"/session"}, .roles = {"*"}});
    addConstraint(root, {.csrfPatterns = {"/csrf/*"}, .roles = {"*"}});
    addConstraint(root, {.csrfPatterns = {"/csrfget/*"}, .methods = {"GET"}, .roles = {"*"}});
    addConstraint(root, {.patterns = {"/pay/*"}, .guarantee = "CONFIDENTIAL"});
    addConstraint(root, {.patterns = {"/local/*"}, .addresses = {"127.0.0.1"}});
    addConstraint(root, {.patterns = {"/remote/*"}, .addresses = {"10.*"}});
    addConstraint(root, {.patterns = {"/open/*"}});
    addConstraint(root, {.patterns = {"/open/*"}, .roles = {"admin"}});
    addConstraint(root, {.patterns = {"/viewers/*"}, .roles = {"viewer"}});

    Context *agent = host->addContext(newContext("/agent"));
    agent->activateSessionManager();
    setLogin(agent, "BASIC", "Agents");
    agent->addServlet("Page", "/", test::calling(page));
    addConstraint(agent, {.patterns = {"/*"}, .roles = {"collector"}});

    Context *cert = host->addContext(newContext("/cert"));
    setLogin(cert, "CLIENT_CERT");
    cert->addServlet("Page", "/", test::calling(page));
    addConstraint(cert, {.patterns = {"/*"}, .roles = {"*"}});

    Context *nologin = host->addContext(newContext("/nologin"));
    nologin->addServlet("Page", "/", test::calling(page));
    addConstraint(nologin, {.patterns = {"/*"}, .roles = {"*"}});
    contexts_ = {root, agent, cert, nologin};

    connector_ = engine_->getService()->addConnector(std::make_unique<HttpConnector>());
    connector_->setPort(test::freePort());
    connector_->setBindAddress("127.0.0.1");
    connector_->setRedirectPort(8443);
  }

  void TearDown() override {
    test::stopReactorLoop(loop_);
    if (engine_) engine_->stop();
    engine_.reset();
    Realm::free();
    Error::destroy();
    Reactor::free();
  }

  std::unique_ptr<Context> newContext(const char *path) {
    auto context = std::make_unique<Context>();
    Builtins::install(*context);
    context->setContextPath(path);
    context->setDocBase(dir_.path().c_str());
    return context;
  }

  void makeRealm() {
    std::string url = "sqlite://" + dir_.path("realm.db");
    auto pool = std::make_unique<dunnel::ConnectionPool>(URL::parse(url.c_str()));
    pool->setInitialConnections(1);
    pool->start();
    {
      std::string schema = dunnel::test::schemaOf(dunnel::test::Dialect::SQLite);
      ASSERT_FALSE(schema.empty()) << "no schema file";
      dunnel::PooledConnection c = pool->getConnectionOrException();
      c->execute(schema);
      c->execute("INSERT INTO roles (id, role) VALUES (200, 'viewer')");
      struct User {
        long long id;
        const char *name;
        std::string password;
        long long role;  // 0: none
      } users[] = {{101, "ann", "secret", 4},
                   {102, "bob", "secret", 5},
                   {103, "colon", "a:b", 5},
                   {104, "eve", "secret", 0},
                   {105, "okpw", std::string(135, 'p'), 5},
                   {106, "longpw", std::string(140, 'p'), 5}};
      for (const User &user : users) {
        dunnel::PreparedStatement &insert =
            c->prepareStatement("INSERT INTO users (id, uname, password) VALUES (?, ?, ?)");
        insert.setLLong(1, user.id);
        insert.setString(2, user.name);
        insert.setString(3, shaForm(user.password.c_str()).c_str());
        insert.execute();
        if (user.role == 0) continue;
        dunnel::PreparedStatement &member =
            c->prepareStatement("INSERT INTO userroles (userid, roleid) VALUES (?, ?)");
        member.setLLong(1, user.id);
        member.setLLong(2, user.role);
        member.execute();
      }
    }
    Realm::getInstance()->setDatabase(std::move(pool));
  }

  // Starts the engine (contexts and connector) and the reactor loop.
  void start() {
    engine_->start();
    port_ = connector_->getLocalPort();
    ASSERT_TRUE(test::startReactorLoop(loop_));
  }

  Reply ask(const std::string &request) { return yurn::ask(port_, request); }
  // The same from another loopback address, and how long the reply took.
  Reply ask(const char *source, const std::string &request,
            std::chrono::milliseconds *took = nullptr) {
    auto sent = std::chrono::steady_clock::now();
    Reply reply = yurn::ask(port_, request, source);
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - sent);
    return reply;
  }

  // The realm's failed-login settings.
  static void throttle(int freeAttempts, std::chrono::milliseconds delay,
                       std::chrono::milliseconds maxDelay) {
    Realm::getInstance()->getLoginThrottle().configure(freeAttempts, delay, maxDelay);
  }

  // A session of the root context made by an unprotected page.
  std::string newSession() {
    Reply reply = ask(get("/public?session=1"));
    EXPECT_EQ(reply.status, 200);
    return reply.sessionCookie();
  }

  // Logs ann in through the form login after asking for target, the
  // requests carrying the headers forwarded (as a proxy adds them); the
  // session id the login gave.
  std::string logIn(const std::string &target = "/admin/page", const std::string &extra = "",
                    const std::string &forwarded = "") {
    Reply first = ask(get(target, "", forwarded));
    EXPECT_EQ(first.body, "login page");
    Reply login = ask(post("/y_security_check", "y_username=ann&y_password=secret" + extra,
                           first.sessionCookie(), forwarded));
    EXPECT_EQ(login.status, 302) << login.head << login.body;
    return login.sessionCookie();
  }

  // Signs user in through the form login from source after asking for
  // target; the session id the login gave, "" when it failed.
  std::string signIn(const char *source, const std::string &user, const std::string &password,
                     const std::string &target) {
    Reply form = ask(source, get(target));
    if (form.body != "login page") {
      ADD_FAILURE() << user << " from " << source << ": " << form.status << " " << form.body;
      return "";
    }
    Reply login =
        ask(source, post("/y_security_check", "y_username=" + user + "&y_password=" + password,
                         form.sessionCookie()));
    if (login.status != 302) {
      ADD_FAILURE() << user << " from " << source << ": " << login.status << " " << login.body;
      return "";
    }
    return login.sessionCookie();
  }

  // Sessions of the login form asked for from source, each sent back once
  // as a browser does.
  void anonymousSessions(const char *source, int count) {
    for (int i = 0; i < count; i++) {
      Reply form = ask(source, get("/admin/page"));
      std::string session = form.sessionCookie();
      if (session.empty() || ask(source, get("/admin/page", session)).body != "login page") {
        ADD_FAILURE() << "session " << i << " from " << source << ": " << form.status << " "
                      << form.body;
        return;
      }
    }
  }

  // A login form loaded, sent back once or not, and 600 cookieless loads of
  // the page before its post.
  void signInDuringCookielessLoads(bool proxied);
  // A login form loaded and sent back once, then 2,000 clients that do the
  // same, before its post.
  void signInAfterClientsThatComeBack(bool proxied);
  // Behind a proxy, one more guess than the answers held at once may be, at
  // one name from as many addresses or at as many names from one, on
  // connections kept open.
  void guessBeyondTheMostHeld(bool oneName);

  // A login form opened from source by asking for target.
  Form openForm(const char *source = "127.0.0.1", const std::string &target = "/admin/page") {
    Reply reply = ask(source, get(target));
    EXPECT_EQ(reply.body, "login page");
    return {reply.sessionCookie(), reply.cookie("yloginproof")};
  }

  // Whether a request uses the root context's session of that id.
  bool usedByARequest(const std::string &id) {
    std::shared_ptr<HttpSession> session = contexts_[0]->getSessionManager()->findSession(id);
    if (session == nullptr) return false;
    // Besides the count findSession took.
    bool used = session->refcount() > 1;
    session->decrement();
    return used;
  }

  // Whether the root context's session of that id has gone.
  bool gone(const std::string &id) {
    std::shared_ptr<HttpSession> session = contexts_[0]->getSessionManager()->findSession(id);
    if (session) session->decrement();
    return session == nullptr;
  }

  // Holds source back: two wrong passwords for user through the login form,
  // the first answered at once, the second held (with one free failure).
  // The connection of the held answer.
  test::Fd holdAddress(const char *source, const std::string &user) {
    const std::string session = ask(source, get("/admin/page")).sessionCookie();
    const std::string wrong = "y_username=" + user + "&y_password=wrong";
    const std::string failures = "failed for [" + std::string(source) + "]";
    int before = logged(failures);
    EXPECT_EQ(ask(source, post("/y_security_check", wrong, session)).body, "error page");
    test::Fd held = sendRequest(port_, post("/y_security_check", wrong, session), source);
    EXPECT_GE(held.get(), 0);
    EXPECT_TRUE(test::eventually([&] { return logged(failures) == before + 2; }));
    return held;
  }

  // Sends request from source and waits for the error log's next line with
  // text, the refusal; the connection, whose answer may be held.
  test::Fd sendRefused(const char *source, const std::string &request, const std::string &text) {
    int before = logged(text);
    test::Fd fd = sendRequest(port_, request, source);
    EXPECT_GE(fd.get(), 0);
    EXPECT_TRUE(test::eventually([&] { return logged(text) == before + 1; })) << text;
    return fd;
  }

  // At source, whose requests carry forwarded, bob (by Basic) and ann (by
  // the form) sign in; then a stranger there fails in their names: each
  // still signs in there, a hold later at most, ann into a session that
  // opens her page. colon, who never signed in there, is refused unchecked
  // meanwhile, his answer held.
  void signInBesideAStranger(const char *source, const std::string &forwarded) {
    throttle(0, 500ms, 500ms);
    start();
    const std::string bob = get("/agent/report", "", forwarded + basic("bob:secret"));
    auto annSignsIn = [&] {
      const std::string form = ask(source, get("/admin/page", "", forwarded)).sessionCookie();
      Reply login = ask(
          source, post("/y_security_check", "y_username=ann&y_password=secret", form, forwarded));
      EXPECT_EQ(login.status, 302) << login.head << login.body;
      EXPECT_EQ(ask(source, get("/admin/page", login.sessionCookie(), forwarded)).body,
                "page ann FORM /admin/page");
    };
    ASSERT_EQ(ask(source, bob).status, 200);
    annSignsIn();
    const std::string from = " from " + std::string(source);
    std::vector<test::Fd> held;
    for (const char *user : {"bob", "ann"})
      held.push_back(sendRefused(
          source, get("/agent/report", "", forwarded + basic(std::string(user) + ":wrong")),
          "Failed login for user '" + std::string(user) + "'"));
    Reply signedIn = ask(source, bob);
    EXPECT_EQ(signedIn.status, 200) << signedIn.head;
    annSignsIn();
    held.push_back(sendRefused(source, get("/agent/report", "", forwarded + basic("colon:wrong")),
                               "Failed login for user 'colon'"));
    EXPECT_FALSE(isAnswered(held.back())) << "the refusal was answered";
  }

  // Whether an answer has come on fd, without waiting.
  static bool isAnswered(const test::Fd &fd) {
    struct pollfd answered = {fd.get(), POLLIN, 0};
    return poll(&answered, 1, 0) != 0;
  }

  std::string errorLog() const { return test::fileContents(dir_.path("error.log")); }
  // Lines of the error log with text.
  int logged(const std::string &text) const {
    int lines = 0;
    std::string log = errorLog();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) lines++;
    return lines;
  }

  test::ScratchDir dir_;
  OneUser oneUser_;
  std::unique_ptr<Engine> engine_;
  // "", "/agent", "/cert", "/nologin".
  std::vector<Context *> contexts_;
  HttpConnector *connector_ = nullptr;
  int port_ = 0;
  std::thread loop_;
};

TEST_F(AuthenticatorTest, FormLoginRedirectsToTheTargetUnderANewSessionId) {
  start();
  Reply first = ask(get("/admin/page?x=1"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "login page");
  EXPECT_EQ(first.header("Cache-Control"), "no-store, no-cache");
  EXPECT_EQ(first.header("Pragma"), "no-cache");
  EXPECT_EQ(first.header("Expires"), "0");
  std::string planted = first.sessionCookie();
  ASSERT_FALSE(planted.empty());

  Reply login = ask(post("/y_security_check", "y_username=ann&y_password=secret", planted));
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.header("Location"),
            "http://localhost:" + std::to_string(port_) + "/admin/page?x=1");
  std::string renewed = login.sessionCookie();
  ASSERT_FALSE(renewed.empty());
  EXPECT_NE(renewed, planted);
  EXPECT_EQ(login.sessionSetCookie(),
            "ysessionid=" + renewed + "; Path=/; HttpOnly; SameSite=strict");

  Reply target = ask(get("/admin/page", renewed));
  EXPECT_EQ(target.status, 200);
  EXPECT_EQ(target.body, "page ann FORM /admin/page");
  // The id known before the login is worthless.
  EXPECT_EQ(ask(get("/admin/page", planted)).body, "login page");
}

TEST_F(AuthenticatorTest, FailedLoginForwardsToTheErrorPage) {
  // So many failures of one name are held back by default.
  throttle(100, 1ms, 1ms);
  start();
  std::string session = ask(get("/admin/page")).sessionCookie();
  struct Case {
    std::string request;
  } cases[] = {
      {post("/y_security_check", "y_username=ann&y_password=wrong", session)},
      {post("/y_security_check", "y_username=nobody&y_password=secret", session)},
      {post("/y_security_check", "y_username=ann", session)},
      // Read up to a NUL, the right password with anything after it signed in.
      {post("/y_security_check", "y_username=ann&y_password=secret%00junk", session)},
      {post("/y_security_check", "y_username=ann&y_password=secret%00", session)},
      {post("/y_security_check", "y_username=ann%00x&y_password=secret", session)},
      // Credentials count only in the form body of a POST.
      {get("/y_security_check?y_username=ann&y_password=secret", session)},
      {post("/y_security_check?y_username=ann&y_password=secret", "", session)},
      {post("/y_security_check?y_password=secret", "y_username=ann&y_remember_me=on", session)},
  };
  for (const Case &c : cases) {
    Reply reply = ask(c.request);
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_EQ(reply.body, "error page") << c.request;
    EXPECT_EQ(reply.header("x-auth"), "denied") << c.request;
  }
  EXPECT_NE(errorLog().find("Unauthorized, authentication failed for [127.0.0.1] at "
                            "http://localhost:" +
                            std::to_string(port_) + "/y_security_check -- user 'ann'\n"),
            std::string::npos)
      << errorLog();
  EXPECT_EQ(ask(get("/admin/page", session)).body, "login page");
}

TEST_F(AuthenticatorTest, LoginPostAnswersWhatItCannotUse) {
  start();
  Reply withoutSession = ask(post("/y_security_check", "y_username=ann&y_password=secret", ""));
  EXPECT_EQ(withoutSession.status, 401);
  EXPECT_NE(withoutSession.body.find(
                "Cannot authenticate, the login session cookie was not accepted or has expired"),
            std::string::npos);

  // A session that never asked for a protected page has no target: 400,
  // yet it is logged in under a new id.
  std::string session = newSession();
  Reply direct = ask(post("/y_security_check", "y_username=ann&y_password=secret", session));
  EXPECT_EQ(direct.status, 400);
  EXPECT_NE(direct.body.find("Invalid direct reference to form login page"), std::string::npos);
  std::string renewed = direct.sessionCookie();
  EXPECT_NE(renewed, session);
  EXPECT_EQ(ask(get("/admin/page", renewed)).body, "page ann FORM /admin/page");
}

TEST_F(AuthenticatorTest, RememberMeMakesTheSessionLastNinetyDays) {
  start();
  Reply first = ask(get("/session"));
  int64_t before = Time::now();
  Reply login = ask(post("/y_security_check", "y_username=ann&y_password=secret&y_remember_me=on",
                         first.sessionCookie()));
  ASSERT_EQ(login.status, 302);
  // Only one cookie for the session: the long-lived one.
  std::vector<std::string> cookies = login.headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string prefix = "ysessionid=" + login.sessionCookie() + "; Expires=";
  ASSERT_EQ(cookies[0].rfind(prefix, 0), 0u) << cookies[0];
  int64_t expires = Time::parse(cookies[0].substr(prefix.size(), 29).c_str());
  EXPECT_GE(expires, before + 7776000);
  EXPECT_LE(expires, Time::now() + 7776000);
  EXPECT_NE(cookies[0].find("; Path=/; HttpOnly; SameSite=strict"), std::string::npos);
  EXPECT_EQ(ask(get("/session", login.sessionCookie())).body, "7776000 -");
}

TEST_F(AuthenticatorTest, CSRFTokenIsTheSessionIdByParameterOrHeader) {
  start();
  // The CSRF check comes before the login: without a session no page.
  Reply noSession = ask(get("/csrf/a"));
  EXPECT_EQ(noSession.status, 403);
  EXPECT_NE(noSession.body.find("Missing required CSRF Token"), std::string::npos);

  std::string session = logIn("/session");
  std::string wrong = session;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string request;
    int status;
    const char *message;
  } cases[] = {
      {get("/csrf/a", session), 403, "Missing required CSRF Token"},
      {get("/csrf/a?CSRFToken=", session), 403, "Missing required CSRF Token"},
      {get("/csrf/a?CSRFToken=" + session, session), 200, "page ann FORM /csrf/a"},
      {get("/csrf/a", session, "CSRFToken: " + session + "\r\n"), 200, "page ann FORM /csrf/a"},
      {get("/csrf/a?CSRFToken=", session, "CSRFToken: " + session + "\r\n"), 200,
       "page ann FORM /csrf/a"},
      {get("/csrf/a?CSRFToken=" + wrong, session), 403, "Invalid CSRF Token"},
      {get("/csrf/a", session, "CSRFToken: " + session.substr(1) + "\r\n"), 403,
       "Invalid CSRF Token"},
      // A form body's token, and one as large as a whole form.
      {post("/csrf/a", "CSRFToken=" + session, session), 200, "page ann FORM /csrf/a"},
      {post("/csrf/a", "CSRFToken=" + session + std::string(1 << 20, 'a'), session), 403,
       "Invalid CSRF Token"},
      // The collection names GET only: a POST needs no token.
      {post("/csrfget/a", "", session), 200, "page ann FORM /csrfget/a"},
      {get("/csrfget/a", session), 403, "Missing required CSRF Token"},
  };
  for (const Case &c : cases) {
    Reply reply = ask(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.request << reply.body;
  }
  EXPECT_NE(errorLog().find("CSRF Token does not match for [127.0.0.1] at http://localhost:" +
                            std::to_string(port_) + "/csrf/a\n"),
            std::string::npos)
      << errorLog();
}

TEST_F(AuthenticatorTest, LoginSwitchesTheCSRFCheckOffOnlyForWholeValues) {
  start();
  struct Case {
    const char *value;
    bool off;
  } cases[] = {{"off", true}, {"no", true}, {"false", true}, {"nope", false}, {"OFF", false}};
  for (const Case &c : cases) {
    std::string session = logIn("/session", std::string("&y_csrf_protection=") + c.value);
    Reply reply = ask(get("/csrf/a", session));
    EXPECT_EQ(reply.status, c.off ? 200 : 403) << c.value;
    EXPECT_EQ(ask(get("/session", session)).body, c.off ? "900 off" : "900 -") << c.value;
  }
}

TEST_F(AuthenticatorTest, OnlyTheLoginAndErrorPagesThemselvesPassUnchecked) {
  start();
  struct Case {
    const char *path;
    const char *body;
  } cases[] = {
      {"/login", "login page"},
      {"/failed", "error page"},
      // Protected paths merely ending with a page's name are checked.
      {"/admin/login", "login page"},
      {"/admin/failed", "login page"},
  };
  for (const Case &c : cases) {
    Reply reply = ask(get(c.path));
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST_F(AuthenticatorTest, TransportAddressAndRoleRules) {
  start();
  std::string ann = logIn();
  struct Case {
    std::string request;
    int status;
    std::string text;  // the body, or a part of an error page, or the location
  } cases[] = {
      {get("/pay/x?item=7"), 302, "https://localhost:8443/pay/x?item=7"},
      {get("/local/x"), 200, "page - - /local/x"},
      {get("/remote/x"), 403, "You do not have permission to access the requested resource."},
      // The first constraint added has no auth constraint: no login.
      {get("/open/x"), 200, "page - - /open/x"},
      {get("/admin/x", ann), 200, "page ann FORM /admin/x"},
      {get("/viewers/x", ann), 403, "You do not have permission to access the requested resource."},
      {get("/public"), 200, "page - - /public"},
  };
  for (const Case &c : cases) {
    Reply reply = ask(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (c.status == 302)
      EXPECT_EQ(reply.header("Location"), c.text);
    else
      EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.request << reply.body;
  }
}

TEST_F(AuthenticatorTest, ProxySchemeHttpsMeetsTheTransportGuarantee) {
  connector_->setProxyScheme("https");
  start();
  Reply reply = ask(get("/pay/x"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "page - - /pay/x");
}

TEST_F(AuthenticatorTest, BasicLogin) {
  throttle(100, 1ms, 1ms);
  start();
  const std::string challenge = "Basic realm=\"Agents\"";
  struct Case {
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, "Your are not authorized to access the requested resource"},
      {basic("bob:secret"), 200, "page bob BASIC /agent/report"},
      {basic("bob:secret", "basic"), 200, "page bob BASIC /agent/report"},
      {basic("bob:wrong"), 401, "Your are not authorized"},
      {basic("bob"), 401, "Your are not authorized"},
      {basic(":secret"), 401, "Your are not authorized"},
      {basic("colon:a%3Ab"), 200, "page colon BASIC /agent/report"},
      // Read up to a NUL, decoded or sent as %00, these signed in as bob.
      {basic(std::string("bob:secret\0junk", 15)), 401, "Your are not authorized"},
      {basic("bob:secret%00junk"), 401, "Your are not authorized"},
      {basic("bob%00x:secret"), 401, "Your are not authorized"},
      // Credentials are cut after 192 characters (144 decoded bytes).
      {basic("okpw:" + std::string(135, 'p')), 200, "page okpw BASIC /agent/report"},
      {basic("longpw:" + std::string(140, 'p')), 401, "Your are not authorized"},
      {"Authorization: Bearer Ym9iOnNlY3JldA==\r\n", 401, "Your are not authorized"},
      {basic("eve:secret"), 403, "You do not have permission to access the requested resource."},
  };
  for (const Case &c : cases) {
    Reply reply = ask(get("/agent/report", "", c.authorization));
    EXPECT_EQ(reply.status, c.status) << c.authorization;
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << c.authorization << reply.body;
    EXPECT_EQ(reply.header("WWW-Authenticate"), c.status == 401 ? challenge : "")
        << c.authorization;
    // The session is made before the credentials are looked at.
    EXPECT_FALSE(reply.sessionCookie().empty()) << c.authorization;
  }
}

TEST_F(AuthenticatorTest, BasicSessionNeedsNoFurtherCredentialsAndGetsANewIdAtLogin) {
  start();
  Reply ok = ask(get("/agent/report", "", basic("bob:secret")));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ask(get("/agent/report", ok.sessionCookie())).body, "page bob BASIC /agent/report");

  // A session made by a challenge and planted: the login moves it to a new id.
  std::string planted = ask(get("/agent/report")).sessionCookie();
  Reply login = ask(get("/agent/report", planted, basic("bob:secret")));
  ASSERT_EQ(login.status, 200);
  EXPECT_NE(login.sessionCookie(), planted);
  EXPECT_FALSE(login.sessionCookie().empty());
  EXPECT_EQ(ask(get("/agent/report", login.sessionCookie())).status, 200);
  EXPECT_EQ(ask(get("/agent/report", planted)).status, 401);
}

TEST_F(AuthenticatorTest, ClientCertificateAndMissingLoginConfigurationRefuse) {
  start();
  for (const char *path : {"/cert/x", "/nologin/x"}) {
    Reply reply = ask(get(path, "", basic("bob:secret")));
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_NE(reply.body.find("You do not have permission to access the requested resource."),
              std::string::npos)
        << path;
  }
}

TEST_F(AuthenticatorTest, WithoutARealmDatabaseNothingIsChecked) {
  Realm::free();
  for (Context *context : contexts_) context->setUserDirectory(Realm::getInstance());
  start();
  for (const char *path : {"/admin/x", "/csrf/x", "/remote/x", "/agent/x", "/cert/x"}) {
    Reply reply = ask(get(path));
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, std::string("page - - ") + path) << path;
  }
}

TEST_F(AuthenticatorTest, FailedLoginsAreLoggedWithAddressAndAHarmlessUserName) {
  throttle(100, 1ms, 1ms);
  start();
  const std::string at = "at http://localhost:" + std::to_string(port_) + "/y_security_check";
  const std::string longName(100, 'n');
  struct Case {
    std::string user;  // as the client sends it
    std::string logged;
  } cases[] = {
      {"ann", "ann"},
      {"ev\r\n2026-12-13 forged", "ev\\x0d\\x0a2026-12-13 forged"},
      {"quote'back\\slash\x1b[2J", "quote\\x27back\\x5cslash\\x1b[2J"},
      {longName, std::string(64, 'n') + "..."},
  };
  std::string session = ask(get("/admin/page")).sessionCookie();
  for (const Case &c : cases) {
    Reply form = ask(post("/y_security_check",
                          "y_username=" + formEncoded(c.user) + "&y_password=Guess-7731", session));
    EXPECT_EQ(form.body, "error page") << c.user;
    EXPECT_EQ(ask(get("/agent/report", "", basic(c.user + ":Guess-7731"))).status, 401) << c.user;
    std::string log = errorLog();
    EXPECT_NE(log.find("Unauthorized, authentication failed for [127.0.0.1] " + at + " -- user '" +
                       c.logged + "'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed login for user '" + c.logged + "' from 127.0.0.1\n"),
              std::string::npos)
        << log;
  }
  std::string log = errorLog();
  EXPECT_EQ(log.find("Guess-7731"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2026-12-13 forged"), std::string::npos) << log;
  // A challenge without credentials and a right password are no failures.
  EXPECT_EQ(ask(get("/agent/report")).status, 401);
  EXPECT_EQ(ask(get("/agent/report", "", basic("bob:secret"))).status, 200);
  EXPECT_EQ(errorLog().find("user 'bob'"), std::string::npos);
}

// Anyone may post a login form of any size. A copy of a large field on the
// heap stays with the thread that frees it (the C library keeps such blocks
// for the next request of that thread), so that many large posts at once
// would leave their memory behind for good; the request's own memory goes
// whole when it ends.
// While the realm's users cannot be read, a login is refused unchecked: the
// log says it could not be checked, beside the realm's own error, and calls
// it no failed login, which would send an operator after a guesser. Once the
// users are back a wrong password is a failed login again.
TEST_F(AuthenticatorTest, ALoginTheRealmCannotCheckIsLoggedAsUncheckedNotAsFailed) {
  throttle(100, 1ms, 1ms);
  start();
  auto rename = [](const char *from, const char *to) {
    Realm::getInstance()->getDatabase()->getConnectionOrException()->execute(
        std::string("ALTER TABLE ") + from + " RENAME TO " + to);
  };
  const std::string unchecked = " from 127.0.0.1 -- the user database is not available\n";
  rename("users", "users_away");
  std::string session = ask(get("/admin/page")).sessionCookie();
  struct Case {
    std::string request;
    const char *user;
    int status;
  } cases[] = {
      {get("/agent/report", "", basic("bob:secret")), "bob", 401},
      {post("/y_security_check", "y_username=ann&y_password=secret", session), "ann", 200},
  };
  for (const Case &c : cases) {
    Reply reply = ask(c.request);
    EXPECT_EQ(reply.status, c.status) << c.user;
    std::string log = errorLog();
    EXPECT_NE(log.find(std::string("Cannot check the login of user '") + c.user + "'" + unchecked),
              std::string::npos)
        << log;
    EXPECT_EQ(logged(std::string("Cannot check the login of user '") + c.user + "'"), 1) << log;
  }
  std::string log = errorLog();
  EXPECT_NE(log.find("Realm: Cannot load Principal"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed login"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unauthorized, authentication failed"), std::string::npos) << log;

  rename("users_away", "users");
  EXPECT_EQ(ask(get("/agent/report", "", basic("bob:wrong"))).status, 401);
  EXPECT_EQ(logged("Failed login for user 'bob' from 127.0.0.1\n"), 1) << errorLog();
  EXPECT_EQ(ask(get("/agent/report", "", basic("bob:secret"))).status, 200);
  EXPECT_EQ(logged("Cannot check the login"), 2) << errorLog();
}

TEST_F(AuthenticatorTest, ALargeLoginFormIsNeverCopiedToTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  throttle(100, 1ms, 1ms);
  start();
  const std::string large(1 << 20, 'x');
  const std::string session = ask(get("/admin/page")).sessionCookie();
  const std::string requests[] = {
      post("/y_security_check", "y_username=ann&y_password=" + large, session),
      post("/y_security_check", "y_password=secret&y_username=ann&y_remember_me=" + large, session),
  };
  for (const std::string &request : requests) {
    test::watchHeap();
    Reply reply = ask(request);
    size_t largest = test::largestWatched();
    EXPECT_TRUE(reply.body == "error page" || reply.status == 302) << reply.head;
    EXPECT_LT(largest, large.size() / 4) << reply.head;
  }
#else
  GTEST_SKIP() << "the heap is watched through the sanitizers' allocation hooks";
#endif
}

// Nor is a large form that the CSRF check refuses, its token among them.
TEST_F(AuthenticatorTest, ALargeFormRefusedForItsTokenIsNeverCopiedToTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  start();
  const std::string large(1 << 20, 'x');
  const std::string session = logIn("/session");
  const std::string requests[] = {
      post("/csrf/a", "v=" + large, ""),
      post("/csrf/a", "v=" + large, session),
      post("/csrf/a", "CSRFToken=" + large, session),
  };
  for (const std::string &request : requests) {
    test::watchHeap();
    Reply reply = ask(request);
    size_t largest = test::largestWatched();
    EXPECT_EQ(reply.status, 403) << reply.head;
    EXPECT_LT(largest, large.size() / 4) << reply.head;
  }
#else
  GTEST_SKIP() << "the heap is watched through the sanitizers' allocation hooks";
#endif
}

TEST_F(AuthenticatorTest, RepeatedFailuresAreAnsweredNotBeforeTheirHold) {
  // One free failure, then 300 ms doubling up to 600 ms, counted by client
  // address and by user name.
  throttle(1, 300ms, 600ms);
  start();
  std::string session = ask(get("/admin/page")).sessionCookie();
  auto basicFailure = [](const char *user) {
    return get("/agent/report", "", basic(std::string(user) + ":wrong"));
  };
  auto formFailure = [&](const char *user) {
    return post("/y_security_check", std::string("y_username=") + user + "&y_password=wrong",
                session);
  };
  struct Case {
    const char *source;
    std::string request;
    int status;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"127.0.0.2", basicFailure("bob"), 401, 0ms},
      {"127.0.0.2", basicFailure("bob"), 401, 300ms},
      {"127.0.0.2", basicFailure("bob"), 401, 600ms},
      // The name is held from another address, the address for another name.
      {"127.0.0.3", basicFailure("bob"), 401, 600ms},
      {"127.0.0.3", basicFailure("colon"), 401, 300ms},
      {"127.0.0.4", formFailure("nobody"), 200, 0ms},
      {"127.0.0.4", formFailure("nobody"), 200, 300ms},
      {"127.0.0.4", formFailure("nobody"), 200, 600ms},
  };
  for (const Case &c : cases) {
    std::chrono::milliseconds took;
    Reply reply = ask(c.source, c.request, &took);
    EXPECT_EQ(reply.status, c.status) << c.source << " " << c.request;
    EXPECT_GE(took, c.atLeast) << c.source << " " << c.request;
  }
}

// The holds here outlast every reply the test waits for (kPatience): a held
// answer would come too late.
TEST_F(AuthenticatorTest, AHeldFailureHoldsNoWorkerAndARightPasswordIsNeverHeld) {
  throttle(1, 60s, 60s);
  connector_->setProcessorThreads(1);
  start();
  EXPECT_EQ(ask(get("/agent/report", "", basic("bob:wrong"))).status, 401);
  test::Fd held = sendRequest(port_, get("/agent/report", "", basic("bob:wrong")));
  ASSERT_GE(held.get(), 0);
  ASSERT_TRUE(test::eventually([&] { return logged("user 'bob' from 127.0.0.1") == 2; }));
  // The one worker serves another client meanwhile.
  Reply other = ask(get("/public"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "page - - /public");
  struct pollfd answered = {held.get(), POLLIN, 0};
  EXPECT_EQ(poll(&answered, 1, 0), 0) << "the held failure was answered";

  // Users whose names failed before log in at once from other addresses;
  // the failures from elsewhere, which may be a guesser's, stay counted.
  std::string session = ask("127.0.0.5", get("/admin/page")).sessionCookie();
  const std::string annWrong = "y_username=ann&y_password=wrong";
  EXPECT_EQ(ask("127.0.0.5", post("/y_security_check", annWrong, session)).body, "error page");
  test::Fd annHeld = sendRequest(port_, post("/y_security_check", annWrong, session), "127.0.0.5");
  ASSERT_GE(annHeld.get(), 0);
  ASSERT_TRUE(test::eventually([&] { return logged("failed for [127.0.0.5]") == 2; }));
  session = ask("127.0.0.6", get("/admin/page")).sessionCookie();
  Reply ann =
      ask("127.0.0.6", post("/y_security_check", "y_username=ann&y_password=secret", session));
  EXPECT_EQ(ann.status, 302);
  EXPECT_EQ(ask(get("/admin/page", ann.sessionCookie())).body, "page ann FORM /admin/page");
  EXPECT_EQ(ask("127.0.0.7", get("/agent/report", "", basic("bob:secret"))).status, 200);
  test::Fd bobHeld = sendRequest(port_, get("/agent/report", "", basic("bob:wrong")), "127.0.0.7");
  ASSERT_GE(bobHeld.get(), 0);
  ASSERT_TRUE(test::eventually([&] { return logged("user 'bob' from 127.0.0.7") == 1; }));
  EXPECT_FALSE(isAnswered(bobHeld)) << "the name's failure was answered";
}

// A held answer keeps its connection, not its session: a login form's session
// whose failure waits for its answer gives way like any other, so strangers
// holding answers keep nobody's login form out of a table full of sign-ins.
TEST_F(AuthenticatorTest, AHeldFailureLeavesItsSessionFreeToGiveWay) {
  throttle(1, 60s, 60s);
  SessionManager *manager = contexts_[0]->getSessionManager();
  manager->setMaxActiveSessions(16);
  start();
  // Signed-in sessions fill the table but for one client's share.
  ASSERT_EQ(manager->getMaxAccountSessions(), 8);
  ASSERT_EQ(manager->getMaxSignedInSessions(), 16);
  for (int i = 0; i < 8; i++) {
    ASSERT_FALSE(signIn("127.0.0.2", "ann", "secret", "/admin/page").empty()) << i;
    ASSERT_FALSE(signIn("127.0.0.3", "bob", "secret", "/session").empty()) << i;
  }
  ASSERT_EQ(manager->getSessionCount(), 16);
  const std::string stranger = ask("127.0.0.4", get("/admin/page")).sessionCookie();
  const std::string wrong = "y_username=nobody&y_password=wrong";
  EXPECT_EQ(ask("127.0.0.4", post("/y_security_check", wrong, stranger)).body, "error page");
  test::Fd held = sendRequest(port_, post("/y_security_check", wrong, stranger), "127.0.0.4");
  ASSERT_GE(held.get(), 0);
  ASSERT_TRUE(test::eventually([&] { return logged("user 'nobody'") == 2; }));
  // The failure is logged before its request ends and gives the session back.
  ASSERT_TRUE(test::eventually([&] { return !usedByARequest(stranger); }));

  const std::string ann = signIn("127.0.0.5", "ann", "secret", "/admin/page");
  EXPECT_EQ(ask(get("/admin/page", ann)).body, "page ann FORM /admin/page");
  EXPECT_EQ(logged("Reached maximum allowed active Sessions"), 0) << errorLog();
  struct pollfd answered = {held.get(), POLLIN, 0};
  EXPECT_EQ(poll(&answered, 1, 0), 0) << "the held failure was answered";
}

TEST_F(AuthenticatorTest, AContextAsksItsOwnUserDirectory) {
  contexts_[1]->setUserDirectory(&oneUser_);
  start();
  Reply zed = ask(get("/agent/report", "", basic("zed:pw")));
  EXPECT_EQ(zed.status, 200);
  EXPECT_EQ(zed.body, "page zed BASIC /agent/report");
  // The realm's users are unknown there, yet known to the other contexts.
  EXPECT_EQ(ask(get("/agent/report", "", basic("bob:secret"))).status, 401);
  EXPECT_EQ(oneUser_.logins, 2);
  EXPECT_EQ(ask(get("/admin/page", logIn("/admin/page"))).body, "page ann FORM /admin/page");
}

// Clients without an account churn among the sessions of their own share
// (half the limit, a thirty-second of it per address) and never take the
// place a sign-in needs.
TEST_F(AuthenticatorTest, NoFloodOfAnonymousSessionsKeepsAUserFromSigningIn) {
  contexts_[0]->getSessionManager()->setMaxActiveSessions(1024);
  start();
  const std::string before = logIn();
  anonymousSessions("127.0.0.1", 1100);
  const std::string after = logIn();
  for (const std::string &session : {before, after})
    EXPECT_EQ(ask(get("/admin/page", session)).body, "page ann FORM /admin/page");

  // A flood from many addresses fills the anonymous share and gives way
  // from the addresses holding the most: a login form opened before 640
  // others keeps its session; every signed-in session stays.
  std::string opened = ask("127.0.1.1", get("/admin/page")).sessionCookie();
  for (int address = 2; address <= 41; address++)
    anonymousSessions(("127.0.1." + std::to_string(address)).c_str(), 16);
  Reply login =
      ask("127.0.1.1", post("/y_security_check", "y_username=ann&y_password=secret", opened));
  EXPECT_EQ(login.status, 302);
  for (const std::string &session : {before, after, login.sessionCookie()})
    EXPECT_EQ(ask(get("/admin/page", session)).body, "page ann FORM /admin/page");
  EXPECT_EQ(logged("Reached maximum allowed active Sessions"), 0) << errorLog();
}

// Behind a proxy every client comes from the proxy's address: one client's
// flood must not recycle every other visitor's login form, so only the
// anonymous share holds there.
TEST_F(AuthenticatorTest, BehindAProxyOneClientsFloodKeepsOthersLoginForms) {
  connector_->setProxyScheme("http");
  contexts_[0]->getSessionManager()->setMaxActiveSessions(1024);
  start();
  Reply form = ask(get("/admin/page"));
  EXPECT_EQ(form.body, "login page");
  anonymousSessions("127.0.0.1", 100);
  Reply login =
      ask(post("/y_security_check", "y_username=ann&y_password=secret", form.sessionCookie()));
  EXPECT_EQ(login.status, 302) << login.head << login.body;
  EXPECT_EQ(ask(get("/admin/page", login.sessionCookie())).body, "page ann FORM /admin/page");
}

// A login form whose browser has come back with its cookie (for the page's
// stylesheet) outlasts any number of cookieless page loads, behind a proxy
// and from as many addresses as there are loads; one nobody came back to
// gives way as before, and the post finds no session. The loads give way
// among themselves: the table keeps to its limit, and to the anonymous share
// once they are done.
void AuthenticatorTest::signInDuringCookielessLoads(bool proxied) {
  if (proxied) connector_->setProxyScheme("http");
  SessionManager *manager = contexts_[0]->getSessionManager();
  manager->setMaxActiveSessions(1024);
  start();
  int signedIn = 0;
  for (bool cameBack : {true, false}) {
    SCOPED_TRACE(testing::Message() << "came back " << cameBack);
    std::string admin = cameBack ? "127.1.0.1" : "127.1.0.2";
    Reply form = ask(admin.c_str(), get("/admin/page"));
    ASSERT_EQ(form.body, "login page");
    if (cameBack) EXPECT_EQ(ask(admin.c_str(), get("/public", form.sessionCookie())).status, 200);
    for (int i = 0; i < 600; i++) {
      std::string source = "127." + std::to_string((cameBack ? 2 : 5) + i / 250) + "." +
                           std::to_string(i % 250 + 1) + ".1";
      Reply load = ask(proxied ? "127.0.0.1" : source.c_str(), get("/admin/page"));
      ASSERT_EQ(load.body, "login page") << i;
    }
    EXPECT_LE(manager->getSessionCount(), 1025);
    Reply login = ask(admin.c_str(), post("/y_security_check", "y_username=ann&y_password=secret",
                                          form.sessionCookie()));
    if (cameBack) {
      EXPECT_EQ(login.status, 302) << login.head << login.body;
      signedIn++;
      EXPECT_EQ(ask(admin.c_str(), get("/admin/page", login.sessionCookie())).body,
                "page ann FORM /admin/page");
    } else {
      EXPECT_EQ(login.status, 401) << login.head << login.body;
      EXPECT_NE(login.body.find("Cannot authenticate, the login session cookie was not "
                                "accepted or has expired"),
                std::string::npos);
    }
    EXPECT_LE(manager->getSessionCount(), manager->getMaxAnonymousSessions() + signedIn);
  }
  EXPECT_EQ(logged("Reached maximum allowed active Sessions"), 0) << errorLog();
}

TEST_F(AuthenticatorTest, BehindAProxyAFormItsBrowserCameBackToOutlastsCookielessLoads) {
  signInDuringCookielessLoads(true);
}

TEST_F(AuthenticatorTest, AFormItsBrowserCameBackToOutlastsCookielessLoadsFromManyAddresses) {
  signInDuringCookielessLoads(false);
}

// One account signing in over and over, from one address or from many,
// takes its own oldest sessions' places once it holds its share of the
// table: its newest sessions work, and every other account signs in.
TEST_F(AuthenticatorTest, OneAccountsSignInsNeverKeepAnotherAccountOut) {
  SessionManager *manager = contexts_[0]->getSessionManager();
  manager->setMaxActiveSessions(1024);
  start();
  const int share = manager->getMaxAccountSessions();
  ASSERT_GE(share, 8);
  ASSERT_LT(share, 1024 / 2);
  const std::string before = logIn();
  std::vector<std::string> bob;
  for (int i = 0; i < 1100; i++) {
    std::string source = "127.0.2." + std::to_string(1 + i % 64);
    bob.push_back(signIn(source.c_str(), "bob", "secret", "/session"));
    if (bob.back().empty()) break;
  }
  ASSERT_EQ(bob.size(), 1100u);
  const std::string after = logIn();
  for (const std::string &session : {before, after})
    EXPECT_EQ(ask(get("/admin/page", session)).body, "page ann FORM /admin/page");
  for (int i = 0; i < 1100; i++)
    EXPECT_EQ(ask(get("/session", bob[i])).body, i >= 1100 - share ? "900 -" : "login page") << i;
  EXPECT_EQ(logged("Reached maximum allowed active Sessions"), 0) << errorLog();
}

// Basic logins make sessions too, in a context that has them: those of an
// account whose clients come back keep to its share as form logins do.
TEST_F(AuthenticatorTest, BasicSignInsOfOneAccountNeverKeepAnotherAccountOut) {
  SessionManager *manager = contexts_[1]->getSessionManager();
  manager->setMaxActiveSessions(64);
  start();
  std::vector<std::string> bob;
  for (int i = 0; i < 100; i++) {
    Reply reply = ask(get("/agent/report", "", basic("bob:secret")));
    ASSERT_EQ(reply.status, 200) << i << " " << reply.body;
    bob.push_back(reply.sessionCookie());
    ASSERT_EQ(ask(get("/agent/report", bob.back())).body, "page bob BASIC /agent/report") << i;
  }
  Reply colon = ask(get("/agent/report", "", basic("colon:a%3Ab")));
  EXPECT_EQ(colon.status, 200) << colon.body;
  EXPECT_EQ(ask(get("/agent/report", colon.sessionCookie())).body,
            "page colon BASIC /agent/report");
  const int share = manager->getMaxAccountSessions();
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(ask(get("/agent/report", bob[i])).status, i >= 100 - share ? 200 : 401) << i;
}

// Behind a proxy that forwards each client's address, a stranger's held
// failures hold his address and the names he tries, and keep nobody else
// out.
TEST_F(AuthenticatorTest, BehindAProxyFailuresHoldTheirNameAndNobodyElse) {
  connector_->setProxyScheme("http");
  throttle(1, 60s, 60s);
  start();
  const std::string strangerAt = "X-Forwarded-For: 203.0.113.10\r\n";
  const std::string adminAt = "X-Forwarded-For: 198.51.100.10\r\n";
  const std::string stranger = ask(get("/admin/page", "", strangerAt)).sessionCookie();
  const std::string wrong = "y_username=nobody&y_password=wrong";
  EXPECT_EQ(ask(post("/y_security_check", wrong, stranger, strangerAt)).body, "error page");
  test::Fd held = sendRefused("127.0.0.1", post("/y_security_check", wrong, stranger, strangerAt),
                              "failed for [203.0.113.10]");

  // Meanwhile the administrator signs in, twice, after a mistyped password.
  const std::string session = ask(get("/admin/page", "", adminAt)).sessionCookie();
  EXPECT_EQ(ask(post("/y_security_check", "y_username=ann&y_password=typo", session, adminAt)).body,
            "error page");
  for (int i = 0; i < 2; i++) {
    std::string ann = logIn("/admin/page", "", adminAt);
    EXPECT_EQ(ask(get("/admin/page", ann)).body, "page ann FORM /admin/page");
  }
  EXPECT_EQ(
      ask(get("/agent/report", "", "X-Forwarded-For: 198.51.100.11\r\n" + basic("bob:secret")))
          .status,
      200);
  EXPECT_FALSE(isAnswered(held)) << "the held failure was answered";
  // The name tried stays held, whoever tries it.
  test::Fd again = sendRefused("127.0.0.1", post("/y_security_check", wrong, session, adminAt),
                               "failed for [198.51.100.10]");
  EXPECT_FALSE(isAnswered(again)) << "the name's failure was answered";
}

// Behind a proxy a stranger guesses at the administrator's name: the
// administrator's own sign-ins meanwhile succeed at once and give the
// stranger no free guesses afresh, with the Basic or the form login, also
// from addresses of his with a free failure left.
TEST_F(AuthenticatorTest, BehindAProxyASignInGivesNoGuesserOfItsNameFreshGuesses) {
  connector_->setProxyScheme("http");
  throttle(1, 60s, 60s);
  start();
  const std::string strangerAt = "X-Forwarded-For: 203.0.113.20\r\n";
  const std::string adminAt = "X-Forwarded-For: 198.51.100.20\r\n";
  const std::string stranger = ask(get("/admin/page", "", strangerAt)).sessionCookie();
  const std::string wrong = "y_username=ann&y_password=wrong";
  EXPECT_EQ(ask(post("/y_security_check", wrong, stranger, strangerAt)).body, "error page");
  test::Fd held = sendRefused("127.0.0.1", post("/y_security_check", wrong, stranger, strangerAt),
                              "user 'ann'");
  for (int i = 0; i < 2; i++) {
    std::string ann = logIn("/admin/page", "", adminAt);
    EXPECT_EQ(ask(get("/admin/page", ann)).body, "page ann FORM /admin/page");
  }
  // The stranger's next guesses, by the form and by Basic, are held still.
  test::Fd again = sendRefused(
      "127.0.0.1", post("/y_security_check", wrong, stranger, "X-Forwarded-For: 203.0.113.21\r\n"),
      "user 'ann'");
  test::Fd basicAgain = sendRefused(
      "127.0.0.1",
      get("/agent/report", "", "X-Forwarded-For: 203.0.113.22\r\n" + basic("ann:wrong")),
      "user 'ann'");
  EXPECT_FALSE(isAnswered(again)) << "the stranger's guess was answered";
  EXPECT_FALSE(isAnswered(basicAgain)) << "the stranger's guess was answered";
  EXPECT_FALSE(isAnswered(held)) << "the stranger's guess was answered";
  // Nobody else is held by it.
  const std::string bobAt = "X-Forwarded-For: 198.51.100.21\r\n";
  EXPECT_EQ(ask(get("/agent/report", "", bobAt + basic("bob:secret"))).status, 200);
  EXPECT_EQ(ask(get("/agent/report", "", bobAt + basic("bob:wrong"))).status, 401);
}

// Behind a proxy a client is told apart by the address the proxy forwards
// for it, as a plain connector tells it by its own: a failure holds that
// address, whose right passwords are then refused unchecked, and nobody
// else's. The last entry of X-Forwarded-For counts, which the proxy appends,
// else the for= of Forwarded's last element; an IPv6 client by its /64.
TEST_F(AuthenticatorTest, BehindAProxyAFailureHoldsTheForwardedAddressAlone) {
  connector_->setProxyScheme("http");
  throttle(0, 60s, 60s);
  start();
  struct Case {
    const char *name;
    std::string guesser;  // what the proxy forwards for a guesser
    std::string same;     // for another request of the guesser's
    std::string other;    // for another client
  } cases[] = {
      {"one address", "X-Forwarded-For: 203.0.113.1\r\n", "X-Forwarded-For: 203.0.113.1\r\n",
       "X-Forwarded-For: 203.0.113.2\r\n"},
      {"several entries", "X-Forwarded-For: 203.0.113.3, 198.51.100.3\r\n",
       "X-Forwarded-For: 198.51.100.3\r\n", "X-Forwarded-For: 203.0.113.3\r\n"},
      {"several lines", "X-Forwarded-For: 203.0.113.4\r\nX-Forwarded-For: 198.51.100.4\r\n",
       "X-Forwarded-For: 198.51.100.4\r\n", "X-Forwarded-For: 203.0.113.4\r\n"},
      {"a port", "X-Forwarded-For: 198.51.100.5:4711\r\n", "X-Forwarded-For: 198.51.100.5\r\n",
       "X-Forwarded-For: 198.51.100.55\r\n"},
      {"IPv6", "X-Forwarded-For: 2001:db8:1::1\r\n", "X-Forwarded-For: 2001:DB8:1:0::2\r\n",
       "X-Forwarded-For: 2001:db8:2::1\r\n"},
      {"Forwarded", "Forwarded: for=203.0.113.6;proto=https, For=198.51.100.6;by=10.0.0.1\r\n",
       "Forwarded: for=198.51.100.6\r\n", "Forwarded: for=203.0.113.6\r\n"},
      {"Forwarded IPv6", "Forwarded: for=\"[2001:db8:3::1]:4711\"\r\n",
       "X-Forwarded-For: 2001:db8:3::9\r\n", "Forwarded: for=\"[2001:db8:4::1]\"\r\n"},
      {"both", "X-Forwarded-For: 198.51.100.7\r\nForwarded: for=203.0.113.7\r\n",
       "X-Forwarded-For: 198.51.100.7\r\n", "X-Forwarded-For: 203.0.113.7\r\n"},
      // The proxy appends its element to the client's line: whatever the
      // client wrote before it, its own quotes included, decides nothing.
      {"an open quote", "Forwarded: for=10.9.1.2;x=\", for=203.0.113.15\r\n",
       "Forwarded: for=10.9.3.4;x=\", for=203.0.113.15\r\n", "Forwarded: for=10.9.1.2\r\n"},
      {"an open quoted for", "Forwarded: for=\"1.2.3.4, for=203.0.113.9\r\n",
       "X-Forwarded-For: 203.0.113.9\r\n", "Forwarded: for=1.2.3.4\r\n"},
      {"an escaped quote", "Forwarded: for=\"\\\", for=203.0.113.10\r\n",
       "Forwarded: for=203.0.113.10\r\n", "X-Forwarded-For: 203.0.113.11\r\n"},
      {"a quoted comma", "Forwarded: for=\"[2001:db8::1]:1,2\";x=y, for=203.0.113.12\r\n",
       "X-Forwarded-For: 203.0.113.12\r\n", "Forwarded: for=\"[2001:db8::1]:1\"\r\n"},
      {"an open quote then IPv6", "Forwarded: for=10.9.5.6;x=\", for=\"[2001:db8:5::1]:4711\"\r\n",
       "X-Forwarded-For: 2001:db8:5::1\r\n", "Forwarded: for=10.9.5.6\r\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "nobody" + std::to_string(++n);
    const std::string bob = basic("bob:secret");
    test::Fd guess =
        sendRefused("127.0.0.1", get("/agent/report", "", c.guesser + basic(user + ":wrong")),
                    "Failed login for user '" + user + "'");
    test::Fd same = sendRefused("127.0.0.1", get("/agent/report", "", c.same + bob),
                                "Failed login for user 'bob'");
    EXPECT_FALSE(isAnswered(same)) << "the guesser's refusal was answered";
    EXPECT_EQ(ask(get("/agent/report", "", c.other + bob)).status, 200);
    EXPECT_FALSE(isAnswered(guess)) << "the guesser's failure was answered";
  }
}

// A plain connector takes a client's address from its connection alone:
// forwarding headers written by the client change nothing.
TEST_F(AuthenticatorTest, APlainConnectorIgnoresForwardedAddresses) {
  throttle(0, 60s, 60s);
  start();
  const std::string bob = basic("bob:secret");
  test::Fd guess = sendRefused(
      "127.0.0.21",
      get("/agent/report", "", "X-Forwarded-For: 203.0.113.21\r\n" + basic("nobody:wrong")),
      "Failed login for user 'nobody' from 127.0.0.21");
  test::Fd same =
      sendRefused("127.0.0.21",
                  get("/agent/report", "",
                      "X-Forwarded-For: 203.0.113.22\r\nForwarded: for=203.0.113.23\r\n" + bob),
                  "Failed login for user 'bob' from 127.0.0.21");
  EXPECT_EQ(
      ask("127.0.0.22", get("/agent/report", "", "X-Forwarded-For: 203.0.113.21\r\n" + bob)).status,
      200);
  EXPECT_FALSE(isAnswered(guess)) << "the held failure was answered";
  EXPECT_FALSE(isAnswered(same)) << "the held refusal was answered";
}

// Behind a proxy, a request that forwards no address of its client (none at
// all, a client hidden or on a unix socket, a name, garbage) is told apart
// by the connection's own address, the proxy's, as a plain connector tells
// clients behind a NAT: a failure holds that address for every request of
// the proxy that forwards none, whose right passwords are then refused
// unchecked, but for the names whose password was right from there before.
// Clients whose address the proxy forwards are not held with it. (Held by
// name alone, a guesser who stops waiting for the held answers would hear
// a right password at once.)
TEST_F(AuthenticatorTest, BehindAProxyARequestForwardingNoAddressIsHeldByTheProxysAddress) {
  connector_->setProxyScheme("http");
  throttle(0, 60s, 60s);
  start();
  const std::string forms[] = {
      "",
      "X-Forwarded-For: unknown\r\n",
      "X-Forwarded-For: 203.0.113.8, unix:\r\n",
      "X-Forwarded-For: 203.0.113.8, garbage\r\n",
      "X-Forwarded-For: client.example\r\n",
      "Forwarded: for=unknown\r\n",
      "Forwarded: for=203.0.113.14, for=unknown\r\n",
      "Forwarded: for=_hidden\r\n",
  };
  const size_t count = std::size(forms);
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(forms[i]);
    // A proxy of its own for each form.
    const std::string proxy = "127.0.3." + std::to_string(i + 1);
    const std::string from = " from " + proxy + "\n";
    const std::string bob = basic("bob:secret"), colon = basic("colon:a%3Ab");
    ASSERT_EQ(ask(proxy.c_str(), get("/agent/report", "", forms[i] + bob)).status, 200);
    const std::string user = "nobody" + std::to_string(i);
    test::Fd guess =
        sendRefused(proxy.c_str(), get("/agent/report", "", forms[i] + basic(user + ":wrong")),
                    "Failed login for user '" + user + "'" + from);
    // Another request of the proxy's that forwards no address, of any form.
    test::Fd other =
        sendRefused(proxy.c_str(), get("/agent/report", "", forms[(i + 1) % count] + colon),
                    "Failed login for user 'colon'" + from);
    EXPECT_EQ(ask(proxy.c_str(), get("/agent/report", "", forms[i] + bob)).status, 200);
    EXPECT_EQ(
        ask(proxy.c_str(), get("/agent/report", "", "X-Forwarded-For: 198.51.100.8\r\n" + colon))
            .status,
        200);
    EXPECT_FALSE(isAnswered(guess)) << "the guesser's failure was answered";
    EXPECT_FALSE(isAnswered(other)) << "the refusal was answered";
  }
}

// Clients behind one address that tells them apart by nothing share its
// holds: a stranger among them who fails in the name of a user who signed
// in there before keeps that user out of nothing, whether the address is a
// proxy's that forwards none, the one a proxy forwards for a NAT, or a
// NAT's on a plain connector.
TEST_F(AuthenticatorTest, BehindAProxyAStrangerFailingInTheNamesSignedInBeforeKeepsThemNotOut) {
  connector_->setProxyScheme("http");
  signInBesideAStranger("127.0.3.40", "");
}

TEST_F(AuthenticatorTest, BehindAProxyForwardingANATsAddressAStrangerKeepsItsUsersNotOut) {
  connector_->setProxyScheme("http");
  signInBesideAStranger("127.0.3.41", "X-Forwarded-For: 198.51.100.41\r\n");
}

TEST_F(AuthenticatorTest, BehindANATAStrangerFailingInTheNamesSignedInBeforeKeepsThemNotOut) {
  signInBesideAStranger("127.0.3.42", "");
}

// A failed login is logged with the address the throttle holds: behind a
// proxy the one it forwards, else the proxy's own; in the form login's line
// and in Basic's.
TEST_F(AuthenticatorTest, BehindAProxyAFailedLoginIsLoggedWithTheAddressItHolds) {
  connector_->setProxyScheme("http");
  start();
  struct Case {
    std::string forwarded;
    const char *proxy;
    const char *address;
  } cases[] = {
      {"X-Forwarded-For: 203.0.113.30\r\n", "127.0.0.1", "203.0.113.30"},
      {"Forwarded: for=\"[2001:db8:6::1]:4711\"\r\n", "127.0.0.1", "2001:db8:6::1"},
      {"X-Forwarded-For: unknown\r\n", "127.0.0.31", "127.0.0.31"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.forwarded);
    const std::string session = ask(c.proxy, get("/admin/page", "", c.forwarded)).sessionCookie();
    Reply form = ask(c.proxy, post("/y_security_check", "y_username=eve&y_password=wrong", session,
                                   c.forwarded));
    EXPECT_EQ(form.body, "error page");
    EXPECT_EQ(
        logged("Unauthorized, authentication failed for [" + std::string(c.address) + "] at "), 1)
        << errorLog();
    EXPECT_EQ(ask(c.proxy, get("/agent/report", "", c.forwarded + basic("eve:wrong"))).status, 401);
    EXPECT_EQ(logged("Failed login for user 'eve' from " + std::string(c.address) + "\n"), 1)
        << errorLog();
  }
}

// A login form whose browser has come back with its cookie, then a flood of
// clients that each come back once as well: the form's session gives way
// like theirs (behind a proxy all of them are one client; without one each
// holds as many as the form's, and the form's is the oldest), yet its post
// signs in by the form's proof, into a new session, and goes to the default
// page as the remembered target went with the old one. The throttle, the
// table's limit and the anonymous share hold as before.
void AuthenticatorTest::signInAfterClientsThatComeBack(bool proxied) {
  if (proxied) connector_->setProxyScheme("http");
  SessionManager *manager = contexts_[0]->getSessionManager();
  manager->setMaxActiveSessions(1024);
  start();
  const char *admin = "127.1.0.1";
  const Form form = openForm(admin, "/admin/page?view=all");
  ASSERT_EQ(ask(admin, get("/public", "", cookies(form))).status, 200);
  for (int i = 0; i < 2000; i++) {
    std::string source =
        proxied ? "127.0.0.1"
                : "127." + std::to_string(2 + i / 250) + "." + std::to_string(i % 250 + 1) + ".1";
    anonymousSessions(source.c_str(), 1);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  EXPECT_LE(manager->getSessionCount(), manager->getMaxAnonymousSessions());
  ASSERT_TRUE(gone(form.session));
  EXPECT_FALSE(form.proof.empty());
  Reply login =
      ask(admin, post("/y_security_check", "y_username=ann&y_password=secret", "", cookies(form)));
  EXPECT_EQ(login.status, 302) << login.head << login.body;
  EXPECT_EQ(login.header("Location"), "http://localhost:" + std::to_string(port_) + "/");
  const std::string session = login.sessionCookie();
  EXPECT_NE(session, form.session);
  EXPECT_EQ(login.sessionSetCookie(),
            "ysessionid=" + session + "; Path=/; HttpOnly; SameSite=strict");
  EXPECT_EQ(ask(admin, get("/admin/page", session)).body, "page ann FORM /admin/page");
  EXPECT_EQ(logged("Reached maximum allowed active Sessions"), 0) << errorLog();
}

TEST_F(AuthenticatorTest, BehindAProxyAFormSignsInByItsProofAfterItsSessionGaveWay) {
  signInAfterClientsThatComeBack(true);
}

TEST_F(AuthenticatorTest, AFormSignsInByItsProofAfterItsSessionGaveWayToManyAddresses) {
  signInAfterClientsThatComeBack(false);
}

// The proof goes with the login form, as a cookie of the context like the
// session's; a post whose session has gone stands by nothing else, and only
// once.
TEST_F(AuthenticatorTest, AFormWhoseSessionGaveWaySignsInOnlyByItsOwnProofOnce) {
  connector_->setProxyScheme("http");
  contexts_[0]->getSessionManager()->setMaxActiveSessions(16);
  start();
  Reply first = ask(get("/admin/page"));
  const std::string proof = first.cookie("yloginproof");
  EXPECT_EQ(first.headers("Set-Cookie").size(), 2u) << first.head;
  for (const std::string &setCookie : first.headers("Set-Cookie"))
    if (setCookie.rfind("yloginproof=", 0) == 0)
      EXPECT_EQ(setCookie, "yloginproof=" + proof + "; Path=/; HttpOnly; SameSite=strict");
  const Form own = {first.sessionCookie(), proof}, other = openForm();
  ASSERT_FALSE(own.proof.empty());
  ASSERT_FALSE(other.proof.empty());
  // Cookieless loads, more than the anonymous share, displace both forms.
  anonymousSessions("127.0.0.1", 16);
  ASSERT_TRUE(gone(own.session));
  ASSERT_TRUE(gone(other.session));

  std::string forged = own.proof;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::string mac = own.proof.substr(own.proof.find('.') + 1);
  const std::string later = std::to_string(Time::now() + 1) + "." + mac;
  // In order: a proof that signed in holds no more.
  struct Case {
    const char *name;
    std::string session;
    std::string proof;
    int status;
  } cases[] = {
      {"a form without its proof", own.session, "", 401},
      {"its proof without the session cookie", "", own.proof, 401},
      {"a forged proof", own.session, forged, 401},
      {"its proof moved later", own.session, later, 401},
      {"not a proof", own.session, "1." + std::string(64, 'a'), 401},
      {"another form's proof", own.session, other.proof, 401},
      {"its proof with another form's cookie", other.session, own.proof, 401},
      {"its own proof", own.session, own.proof, 302},
      {"its own proof once more", own.session, own.proof, 401},
      {"the other form's own proof", other.session, other.proof, 302},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply login = ask(post("/y_security_check", "y_username=ann&y_password=secret", "",
                           cookies(c.session, c.proof)));
    EXPECT_EQ(login.status, c.status) << login.head << login.body;
    if (c.status == 401) {
      EXPECT_NE(login.body.find("Cannot authenticate, the login session cookie was not "
                                "accepted or has expired"),
                std::string::npos);
      EXPECT_EQ(login.sessionCookie(), "");
    } else {
      EXPECT_EQ(login.header("Location"), "http://localhost:" + std::to_string(port_) + "/");
      EXPECT_EQ(ask(get("/admin/page", login.sessionCookie())).body, "page ann FORM /admin/page");
    }
  }
}

// A login through the proof is a login as through the session: a wrong
// password goes to the error page and leaves the proof to the right one,
// and the form's choices hold. A form that signed in through its session
// has used its proof up.
TEST_F(AuthenticatorTest, AProofSignsInAsTheSessionItStandsForWould) {
  connector_->setProxyScheme("http");
  contexts_[0]->getSessionManager()->setMaxActiveSessions(16);
  start();
  const Form form = openForm();
  anonymousSessions("127.0.0.1", 16);
  ASSERT_TRUE(gone(form.session));
  Reply wrong =
      ask(post("/y_security_check", "y_username=ann&y_password=wrong", "", cookies(form)));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, "error page");
  EXPECT_EQ(wrong.header("x-auth"), "denied");
  EXPECT_EQ(wrong.sessionCookie(), "");
  int64_t before = Time::now();
  Reply login = ask(post("/y_security_check",
                         "y_username=ann&y_password=secret&y_remember_me=on&y_csrf_protection=off",
                         "", cookies(form)));
  ASSERT_EQ(login.status, 302) << login.head << login.body;
  // One cookie for the new session: the long-lived one.
  std::vector<std::string> set = login.headers("Set-Cookie");
  ASSERT_EQ(set.size(), 1u) << login.head;
  const std::string prefix = "ysessionid=" + login.sessionCookie() + "; Expires=";
  ASSERT_EQ(set[0].rfind(prefix, 0), 0u) << set[0];
  EXPECT_GE(Time::parse(set[0].substr(prefix.size(), 29).c_str()), before + 7776000);
  EXPECT_EQ(ask(get("/session", login.sessionCookie())).body, "7776000 off");

  // Signed in through its session, whose id then changes: a post of the
  // form again finds no session, and its proof no longer holds.
  const Form used = openForm();
  Reply through =
      ask(post("/y_security_check", "y_username=ann&y_password=secret", "", cookies(used)));
  EXPECT_EQ(through.status, 302);
  EXPECT_EQ(through.header("Location"),
            "http://localhost:" + std::to_string(port_) + "/admin/page");
  Reply again =
      ask(post("/y_security_check", "y_username=ann&y_password=secret", "", cookies(used)));
  EXPECT_EQ(again.status, 401) << again.head << again.body;
}

// Where the clients see https, the proof goes as a secure cookie beside the
// session's, and is taken back under that name.
TEST_F(AuthenticatorTest, BehindAProxyForHttpsTheProofIsASecureCookie) {
  connector_->setProxyScheme("https");
  contexts_[0]->getSessionManager()->setMaxActiveSessions(16);
  start();
  Reply form = ask(get("/admin/page"));
  const std::string session = form.cookie("__Secure-ysessionid");
  const std::string proof = form.cookie("__Secure-yloginproof");
  ASSERT_FALSE(session.empty()) << form.head;
  ASSERT_FALSE(proof.empty()) << form.head;
  EXPECT_EQ(form.cookie("yloginproof"), "");
  // Cookieless loads, more than the anonymous share, displace the form.
  for (int i = 0; i < 16; i++) ASSERT_EQ(ask(get("/admin/page")).body, "login page");
  ASSERT_TRUE(gone(session));
  Reply login = ask(
      post("/y_security_check", "y_username=ann&y_password=secret", "",
           "Cookie: __Secure-ysessionid=" + session + "; __Secure-yloginproof=" + proof + "\r\n"));
  EXPECT_EQ(login.status, 302) << login.head << login.body;
  const std::string renewed = login.cookie("__Secure-ysessionid");
  EXPECT_FALSE(renewed.empty()) << login.head;
  EXPECT_EQ(ask(get("/admin/page", "", "Cookie: __Secure-ysessionid=" + renewed + "\r\n")).body,
            "page ann FORM /admin/page");
}

// Agents and a guesser behind one address (a NAT): while the guesser's
// failures hold the address back, an agent whose password was right from
// there before is still checked, and its reports go through at once.
TEST_F(AuthenticatorTest, AnAgentThatReportedBeforeKeepsReportingWhileItsAddressGuesses) {
  throttle(1, 60s, 60s);
  start();
  const char *nat = "127.0.0.8";
  const std::string report = get("/agent/report", "", basic("bob:secret"));
  ASSERT_EQ(ask(nat, report).status, 200);
  constexpr int kClients = 8;
  constexpr int kEach = 4;
  const std::string session = ask(nat, get("/admin/page")).sessionCookie();
  {
    Guessers guessers(port_, nat, session, "ann", kClients, kEach);
    // The agent reports all along while the guesses come in.
    EXPECT_TRUE(test::eventually([&] {
      bool guessed = logged("failed for [127.0.0.8]") == kClients * kEach;
      Reply reply = ask(nat, report);
      EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
      return guessed || reply.status != 200;
    }));
  }
  // And after every guess was refused.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ask(nat, report).status, 200) << i;
  EXPECT_EQ(logged("user 'bob'"), 0) << errorLog();
  // The guesser's own attempts are still refused unchecked.
  test::Fd right =
      sendRefused(nat, post("/y_security_check", "y_username=ann&y_password=secret", session),
                  "failed for [127.0.0.8]");
  EXPECT_FALSE(isAnswered(right)) << "the refusal was answered";
}

// While an address is held back, a login there is checked only for a name
// that signed in from that very address: anyone else is refused unchecked,
// and the checked sign-ins leave the address held.
TEST_F(AuthenticatorTest, WhileAnAddressIsHeldOnlyNamesThatSignedInThereAreChecked) {
  throttle(1, 60s, 60s);
  start();
  const char *nat = "127.0.0.8";
  const char *elsewhere = "127.0.0.9";
  ASSERT_FALSE(signIn(nat, "ann", "secret", "/admin/page").empty());
  ASSERT_EQ(ask(nat, get("/agent/report", "", basic("bob:secret"))).status, 200);
  ASSERT_EQ(ask(elsewhere, get("/agent/report", "", basic("colon:a%3Ab"))).status, 200);
  test::Fd guess = holdAddress(nat, "eve");

  auto form = [&](const std::string &credentials) {
    return post("/y_security_check", credentials, ask(nat, get("/admin/page")).sessionCookie());
  };
  const std::string okpw = "y_username=okpw&y_password=" + std::string(135, 'p');
  struct Case {
    const char *source;
    std::string request;
    int status;           // 0: refused unchecked, its answer held
    std::string refusal;  // the refusal's log line
  } cases[] = {
      {nat, get("/agent/report", "", basic("bob:secret")), 200, ""},
      {nat, form("y_username=ann&y_password=secret"), 302, ""},
      // Signed in elsewhere only, or never.
      {nat, get("/agent/report", "", basic("colon:a%3Ab")), 0,
       "Failed login for user 'colon' from 127.0.0.8"},
      {nat, form(okpw), 0, "failed for [127.0.0.8]"},
      // Only the address is held.
      {elsewhere, get("/agent/report", "", basic("colon:a%3Ab")), 200, ""},
      {elsewhere, get("/agent/report", "", basic("okpw:" + std::string(135, 'p'))), 200, ""},
      {nat, get("/agent/report", "", basic("bob:secret")), 200, ""},
  };
  std::vector<test::Fd> held;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.request);
    if (c.status == 0) {
      held.push_back(sendRefused(c.source, c.request, c.refusal));
      EXPECT_FALSE(isAnswered(held.back())) << "the refusal was answered";
    } else {
      Reply reply = ask(c.source, c.request);
      EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    }
  }
  EXPECT_FALSE(isAnswered(guess)) << "the held failure was answered";
}

// A failure from the held address in the name of a user who signed in
// there ends nothing: the name is checked there once a hold, the check of
// the next hold made ahead and answered, right or wrong, when this one
// ends; with both taken, its attempts are refused unchecked until then.
// Its right password from elsewhere is never held.
TEST_F(AuthenticatorTest, ANameSignedInAtAHeldAddressIsCheckedThereOnceAHoldOnceFailedInThere) {
  // Long enough for the attempts to come within the hold.
  throttle(1, 5s, 5s);
  start();
  const char *nat = "127.0.0.8";
  const std::string right = get("/agent/report", "", basic("bob:secret"));
  ASSERT_EQ(ask(nat, right).status, 200);
  test::Fd guess = holdAddress(nat, "bob");
  EXPECT_EQ(ask(nat, right).status, 200);
  const std::string refusal = "Failed login for user 'bob' from 127.0.0.8";
  test::Fd wrong = sendRefused(nat, get("/agent/report", "", basic("bob:wrong")), refusal);
  // Side by side: one checked ahead, the other refused unchecked.
  test::Fd first = sendRequest(port_, right, nat);
  test::Fd second = sendRefused(nat, right, refusal);
  EXPECT_EQ(ask("127.0.0.9", right).status, 200);
  EXPECT_EQ(receive(wrong.get()).status, 401);
  std::multiset<int> statuses{receive(first.get()).status, receive(second.get()).status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 401}));
}

// Agents sharing one name behind one address, reporting side by side while a
// stranger there is held for failing in other names: nobody failed in
// theirs, so each is checked and answered at once, within the stranger's
// hold.
TEST_F(AuthenticatorTest, ANameSignedInAtAHeldAddressIsCheckedAtOnceWhileOnlyOtherNamesFail) {
  throttle(1, 60s, 60s);
  start();
  const char *nat = "127.0.0.8";
  const std::string right = get("/agent/report", "", basic("bob:secret"));
  ASSERT_EQ(ask(nat, right).status, 200);
  test::Fd guess = holdAddress(nat, "ann");
  for (int round = 0; round < 3; round++) {
    std::vector<test::Fd> agents;
    for (int agent = 0; agent < 4; agent++) agents.push_back(sendRequest(port_, right, nat));
    for (test::Fd &agent : agents) EXPECT_EQ(receive(agent.get()).status, 200) << round;
  }
  EXPECT_FALSE(isAnswered(guess)) << "the held failure was answered";
}

// Each held answer keeps a connection: behind a proxy no more answers are
// held at once than the connector's bound, to guesses at one name from as
// many addresses as the proxy forwards or at as many names from the
// proxy's own address; the ones beyond are answered at once, a refusal as
// any other, and the administrator signs in and an agent reports meanwhile.
// Guessers that go take their connections with them at once.
void AuthenticatorTest::guessBeyondTheMostHeld(bool oneName) {
  struct Budget {
    int saved = Runtime::Concurrency;
    ~Budget() { Runtime::Concurrency = saved; }
  } budget;
  // A budget whose held share a test fills in moments.
  Runtime::Concurrency = 512;
  connector_->setProxyScheme("http");
  throttle(0, 60s, 60s);
  start();
  const int most = connector_->getMaxHeldResponses();
  ASSERT_LE(most, 96);
  const std::string session = ask(get("/admin/page")).sessionCookie();
  auto guess = [&](int i) {
    std::string user = oneName ? "nobody" : "nobody" + std::to_string(i);
    std::string forwarded =
        oneName ? "X-Forwarded-For: 203.0.113." + std::to_string(i + 1) + "\r\n" : "";
    // A path of its own keeps its log line apart.
    return post("/guess" + std::to_string(i) + "/y_security_check",
                "y_username=" + user + "&y_password=guess" + std::to_string(i), session, forwarded);
  };
  std::vector<test::Fd> held;
  for (int i = 0; i < most; i++) {
    held.push_back(sendRequest(port_, guess(i)));
    ASSERT_GE(held.back().get(), 0) << i;
  }
  ASSERT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == most; }));
  Reply beyond = ask(guess(most));
  EXPECT_EQ(beyond.body, "error page") << beyond.head;
  EXPECT_EQ(beyond.header("x-auth"), "denied");
  EXPECT_EQ(logged("authentication failed for ["), most + 1);

  const std::string elsewhere = "X-Forwarded-For: 198.51.100.60\r\n";
  std::string ann = logIn("/admin/page", "", elsewhere);
  EXPECT_EQ(ask(get("/admin/page", ann)).body, "page ann FORM /admin/page");
  EXPECT_EQ(ask(get("/agent/report", "", elsewhere + basic("bob:secret"))).status, 200);
  for (const test::Fd &fd : held) EXPECT_FALSE(isAnswered(fd)) << "a held answer came";
  EXPECT_EQ(connector_->getHeldResponses(), most);

  held.clear();
  EXPECT_TRUE(test::eventually([&] { return connector_->getConnectionCount() == 0; }))
      << connector_->getConnectionCount() << " connections left";
  EXPECT_EQ(connector_->getHeldResponses(), 0);
  // Room again for the next guess's hold.
  test::Fd again = sendRequest(port_, guess(most + 1));
  ASSERT_GE(again.get(), 0);
  EXPECT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == 1; }));
  EXPECT_FALSE(isAnswered(again)) << "the next guess was answered";
}

TEST_F(AuthenticatorTest, BehindAProxyGuessesAtOneNameFromManyAddressesHoldNoMoreThanTheBound) {
  guessBeyondTheMostHeld(true);
}

TEST_F(AuthenticatorTest, BehindAProxyGuessesAtManyNamesHoldNoMoreThanTheConnectorsBound) {
  guessBeyondTheMostHeld(false);
}

// A refusal without a check waits for the hold of its address and adds
// nothing to it: once the failure that holds the address is answered, the
// next login there is checked. (Counted as a failure, the refusal would
// have held the address twice as long.)
TEST_F(AuthenticatorTest, ARefusalWithoutACheckEndsWithTheHoldOfItsAddress) {
  // Long enough for the refusal to come within the hold.
  throttle(1, 2s, 8s);
  start();
  const char *nat = "127.0.0.8";
  test::Fd guess = holdAddress(nat, "eve");
  const std::string colon = get("/agent/report", "", basic("colon:a%3Ab"));
  test::Fd refused = sendRefused(nat, colon, "Failed login for user 'colon' from 127.0.0.8");
  EXPECT_EQ(receive(guess.get()).body, "error page");
  Reply checked = ask(nat, colon);
  EXPECT_EQ(checked.status, 200) << checked.head << checked.body;
  EXPECT_EQ(receive(refused.get()).status, 401);
}

// Behind a proxy that forwards no address every client has the proxy's
// address, held as a NAT's is: guessing there at once keeps out no agent
// and no user who signed in there before, nor any client whose address the
// proxy forwards. The name guessed is checked there once a hold, like the
// address's other names: the guesses took this hold's check and the next,
// so its right password there waits with the others, refused unchecked.
TEST_F(AuthenticatorTest, BehindAProxyGuessingAtOnceKeepsNoAgentAndNoUserOut) {
  connector_->setProxyScheme("http");
  throttle(1, 60s, 60s);
  start();
  ASSERT_EQ(ask(get("/agent/report", "", basic("bob:secret"))).status, 200);
  std::string before = logIn();
  EXPECT_EQ(ask(get("/admin/page", before)).body, "page ann FORM /admin/page");
  constexpr int kClients = 8;
  constexpr int kEach = 4;
  const std::string session = ask(get("/admin/page")).sessionCookie();
  {
    Guessers guessers(port_, "127.0.0.1", session, "ann", kClients, kEach);
    ASSERT_TRUE(
        test::eventually([&] { return logged("failed for [127.0.0.1]") == kClients * kEach; }));
  }
  // The guessers went: their held answers with them.
  ASSERT_TRUE(test::eventually([&] { return connector_->getHeldResponses() == 0; }));
  EXPECT_EQ(ask(get("/agent/report", "", basic("bob:secret"))).status, 200);
  const std::string elsewhere = "X-Forwarded-For: 198.51.100.70\r\n";
  EXPECT_EQ(ask(get("/agent/report", "", elsewhere + basic("colon:a%3Ab"))).status, 200);
  std::string ann = logIn("/admin/page", "", elsewhere);
  EXPECT_EQ(ask(get("/admin/page", ann)).body, "page ann FORM /admin/page");
  test::Fd annThere = sendRefused(
      "127.0.0.1", post("/y_security_check", "y_username=ann&y_password=secret", session),
      "failed for [127.0.0.1]");
  test::Fd colonThere = sendRefused("127.0.0.1", get("/agent/report", "", basic("colon:a%3Ab")),
                                    "Failed login for user 'colon' from 127.0.0.1");
  EXPECT_FALSE(isAnswered(annThere)) << "the refusal was answered";
  EXPECT_FALSE(isAnswered(colonThere)) << "the refusal was answered";
}

}  // namespace
}  // namespace yurn
