// The users servlet behind a real connector with Basic login and sessions,
// over the cached users and the roles of a scratch database of each
// dialect: the list and one user as JSON, creating, changing and deleting
// users with their roles and the password audit, the avatar pictures, and
// every refusal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ServletTestSupport.hpp"
#include "ostrane/UserServlet.hpp"
#include "util/DefaultAccounts.hpp"

namespace ostrane {
namespace {

// The status of a refusal with message: a user who may not and a user who
// does not exist say so; the rest are the user's errors.
int refusalStatus(const std::string &message) {
  auto ends = [&](const std::string &end) {
    return message.size() >= end.size() &&
           message.compare(message.size() - end.size(), end.size(), end) == 0;
  };
  if (ends("Permission denied")) return 403;
  if (ends("User not found") || ends("not found")) return 404;
  // The rest refuse what the user sent.
  return 400;
}

using test::basic;
using test::shaForm;
using yurn::test::Reply;

// Seeded: the default accounts admin (7, role 4 "admin") and tavro (8, role
// 5 "collector"); viewer (10, role 20) and the picture owner pat (11).
constexpr std::int64_t kAdmin = 7, kTavro = 8, kViewer = 10, kPat = 11;
const std::string kAdminPassword(kDefaultAccounts[0].password);
const std::string kTavroPassword(kDefaultAccounts[1].password);

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
const std::string kGif = "GIF89a and the rest";

std::string seed() {
  return "INSERT INTO roles (id, role, description, admin, active, builtin) "
         "VALUES (20, 'viewers', 'see hosts', 0, 1, 0);"
         "INSERT INTO roles (id, role, description, admin, active, builtin) "
         "VALUES (21, 'old admins', '', 1, 0, 0);"
         "INSERT INTO users (id, uname, password, fullname, title, email, image, refresh) "
         "VALUES (10, 'viewer', '" +
         shaForm("secret") +
         "', 'Vic \"V\" Viewer', 'Ops\\lead', 'vic@example.com', NULL, 0);"
         "INSERT INTO users (id, uname, password, fullname, image, refresh) "
         "VALUES (11, 'pat', '" +
         shaForm("patpat") +
         "', 'Pat', '../victim.png', 0);"
         "INSERT INTO userroles (userid, roleid) VALUES (10, 20);"
         "INSERT INTO userroles (userid, roleid) VALUES (11, 20);";
}

// One part of a multipart/form-data body; a file when fileName is set.
struct FormPart {
  std::string name;
  std::string content;
  std::string fileName;
  std::string type;
};

constexpr const char *kBoundary = "b0undaryXyZ";

std::string multipart(const std::vector<FormPart> &parts) {
  std::string body;
  for (const FormPart &part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            part.name + "\"";
    if (!part.fileName.empty()) body += "; filename=\"" + part.fileName + "\"";
    body += "\r\n";
    if (!part.type.empty()) body += "Content-Type: " + part.type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string error(const std::string &message) { return "{\"error\":\"" + message + "\"}"; }

// text as a form value: every byte but letters and digits of ASCII as %XX.
std::string formEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80)
      out += static_cast<char>(c);
    else
      out += yurn::Str::format("%%%02X", c);
  }
  return out;
}

class UserServletTest : public test::ServletFixture {
 protected:
  UserServletTest() : ServletFixture(seed(), 3) {}

  void SetUp() override {
    ServletFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uploads_ = std::filesystem::path(path()) / "docroot" / "uploads";
    std::string docs = path("docs");
    std::filesystem::create_directories(docs + "/admin/users");
    yurn::test::writeFile(docs + "/admin/users/index.csp",
                          "users admin=<?cs var:Request.Param.IsAdmin ?>");
    yurn::test::writeFile(docs + "/admin/users/crud.csp",
                          "user form of <?cs var:Request.Param.RemoteUserId ?>");
    serve(
        docs, {"/*"},
        [this](yurn::Context &root) {
          root.addServlet("UserServlet", "/admin/users/*",
                          std::make_unique<UserServlet>(*runner_, *access_, manager_->users(),
                                                        observable_, messages_, path()));
          root.addServletMapping("UserServlet", "/api/2/admin/users/*");
        },
        true);
  }

  Reply get(const std::string &path, const std::string &login) {
    return request("GET", path, login);
  }
  Reply post(const std::string &path, const std::string &login, const std::string &form) {
    return postForm(path, login, form);
  }
  Reply upload(const std::string &login, const std::vector<FormPart> &parts) {
    return request("POST", "/admin/users/upload",
                   login + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n",
                   multipart(parts));
  }

  bool accepts(const std::string &user, const std::string &password) {
    return get("/admin/users/edit", basic(user, password)).status == 200;
  }

  // A query's rows as "a|b;c|d".
  std::string rows(const std::string &sql) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &row = con->executeQuery(sql);
    std::string out;
    while (row.next()) {
      if (!out.empty()) out += ';';
      for (int column = 1; column <= row.getColumnCount(); column++) {
        if (column > 1) out += '|';
        out += row.getString(column).value_or("NULL");
      }
    }
    return out;
  }

  std::string roles(std::int64_t userid) {
    return rows("SELECT roleid FROM userroles WHERE userid=" + std::to_string(userid) +
                " ORDER BY roleid");
  }

  std::string image(std::int64_t id) {
    Users::ReadBorrow user = manager_->users().getForRead(id);
    return user ? user->image.value_or("") : "<no user>";
  }

  struct NameCase {
    const char *name;
    const char *uname;  // UTF-8
    bool taken;
  };

  // Creates a user of each name: a name taken signs in; one refused with
  // refusal is refused as the viewer's new name too, and changes nothing.
  template <std::size_t N>
  void createdOrRefused(const NameCase (&cases)[N], const std::string &refusal) {
    long long users = count("SELECT COUNT(*) FROM users");
    for (const NameCase &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string uname = "uname=" + formEncoded(c.uname);
      Reply created = post("/admin/users/create", admin_, uname + "&password=plumtaver&fullname=N");
      if (c.taken) {
        EXPECT_EQ(200, created.status) << created.body;
        users++;
        EXPECT_TRUE(accepts(c.uname, "plumtaver"));
      } else {
        EXPECT_EQ(400, created.status);
        EXPECT_EQ(error(refusal), created.body);
        Reply renamed = post("/admin/users/update", viewer_, "id=10&" + uname + "&fullname=Vic");
        EXPECT_EQ(400, renamed.status);
        EXPECT_EQ(error(refusal), renamed.body);
      }
      EXPECT_EQ(users, count("SELECT COUNT(*) FROM users"));
    }
    EXPECT_EQ("viewer", rows("SELECT uname FROM users WHERE id=10"));
  }

  const std::string admin_ = basic("admin", kAdminPassword);
  const std::string viewer_ = basic("viewer", "secret");
  std::filesystem::path uploads_;
};

TEST_P(UserServletTest, ListAndGetAnswerTheUsersWithoutTheirPasswords) {
  Reply list = get("/admin/users/list", admin_);
  EXPECT_EQ(200, list.status);
  // By full name; the default accounts still have their default passwords.
  EXPECT_EQ(
      R"([{"id":7,"uname":"admin","fullname":"Administrator","image":"","title":"","email":"",)"
      R"("mobile":"","imname":"","imtype":"","avatar":"avatar-1.png","unsafepassword":1},)"
      R"({"id":11,"uname":"pat","fullname":"Pat","image":"..\/victim.png","title":"","email":"",)"
      R"("mobile":"","imname":"","imtype":"","avatar":"avatar-3.png","unsafepassword":0},)"
      R"({"id":8,"uname":"tavro","fullname":"Tavro agent","image":"","title":"","email":"",)"
      R"("mobile":"","imname":"","imtype":"","avatar":"avatar-2.png","unsafepassword":1},)"
      R"({"id":10,"uname":"viewer","fullname":"Vic \"V\" Viewer","image":"","title":"Ops\\lead",)"
      R"("email":"vic@example.com","mobile":"","imname":"","imtype":"","avatar":"avatar-3.png",)"
      R"("unsafepassword":0}])",
      list.body);
  const std::string viewer =
      R"({"id":10,"uname":"viewer","roles":[20],"fullname":"Vic \"V\" Viewer","image":"",)"
      R"("title":"Ops\\lead","email":"vic@example.com","phone":"","mobile":"","imname":"",)"
      R"("imtype":""})";
  struct Case {
    const char *name;
    std::string path;
    const std::string &login;
    int status;
    std::string body;
  } cases[] = {
      {"an administrator gets a user", "/admin/users/get?id=10", admin_, 200, viewer},
      {"through the API", "/api/2/admin/users/get?id=10", admin_, 200, viewer},
      {"the user himself", "/admin/users/GET?id=10", viewer_, 200, viewer},
      {"another user", "/admin/users/get?id=7", viewer_, 403,
       error("ServletException: Permission denied")},
      {"the list", "/admin/users/list", viewer_, 403, error("ServletException: Permission denied")},
      {"no id", "/admin/users/get?id=", admin_, 400,
       error("ServletException: Missing required id parameter")},
      {"no such user", "/admin/users/get?id=99", admin_, 404,
       error("ServletException: User not found")},
      {"an id that is no number", "/admin/users/get?id=x", admin_, 400,
       error("ServletException: Invalid &#39;id&#39; parameter: x")},
      {"the list page", "/admin/users/", admin_, 200, "users admin=1"},
      {"the edit page", "/admin/users/edit?id=10", admin_, 200, "user form of 7"},
      {"his own account's page", "/admin/users/edit", viewer_, 200, "user form of 10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = get(c.path, c.login);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
  }
  // An edit page whose id names no account that can be is refused: without
  // one, the page would offer a new account's form in its place.
  for (const char *id : {"abc", "-1", "7x", "%2B7", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    for (const std::string *login : {&admin_, &viewer_}) {
      Reply refused = get(std::string("/admin/users/edit?id=") + id, *login);
      EXPECT_EQ(400, refused.status);
      EXPECT_EQ(std::string::npos, refused.body.find("user form")) << refused.body;
    }
  }
  // The list of users is the administrators' page.
  Reply page = get("/admin/users/", viewer_);
  EXPECT_EQ(403, page.status);
  EXPECT_NE(std::string::npos, page.body.find("Only administrators may open this page."))
      << page.body;
}

TEST_P(UserServletTest, CreateChecksTheFormAndStoresAHashedPasswordRolesAndTheAudit) {
  const std::string good = "uname=carol&password=plumtaver&fullname=Carol&roleid=20&roleid=4";
  struct Case {
    const char *name;
    const std::string &login;
    std::string form;
    std::string error;
  } cases[] = {
      {"no administrator", viewer_, good, "ServletException: Permission denied"},
      {"login name too long", admin_, "uname=" + std::string(21, 'c') + "&password=p&fullname=C",
       "ServletException: uname: Input too long (max 20 characters)"},
      {"no password", admin_, "uname=carol&fullname=Carol",
       "ServletException: password: require a value."},
      {"no full name", admin_, "uname=carol&password=p",
       "ServletException: fullname: require a value."},
      {"an image name with a blank", admin_, good + "&image=my+pic.png",
       "ServletException: Invalid image file"},
      {"an image of another kind", admin_, good + "&image=pic.bmp",
       "ServletException: Invalid image file"},
      {"a taken login name", admin_, "uname=viewer&password=p&fullname=V",
       "ServletException: User Name already exists. Please choose another one"},
      {"a taken login name in other letters", admin_, "uname=ADMIN&password=p&fullname=V",
       "ServletException: User Name already exists. Please choose another one"},
      {"a trailing blank", admin_, "uname=carol+&password=p&fullname=C",
       "ServletException: uname: A login name cannot begin or end with a blank"},
      {"a leading blank", admin_, "uname=+carol&password=p&fullname=C",
       "ServletException: uname: A login name cannot begin or end with a blank"},
      {"a tab", admin_, "uname=car%09ol&password=p&fullname=C",
       "ServletException: uname: Control characters are not allowed in a login name"},
      {"a delete byte", admin_, "uname=carol%7F&password=p&fullname=C",
       "ServletException: uname: Control characters are not allowed in a login name"},
      {"a role that is no number", admin_, "uname=carol&password=p&fullname=C&roleid=x",
       "ServletException: roleid: For input string x"},
      {"a role beyond 64 bits", admin_,
       "uname=carol&password=p&fullname=C&roleid=99999999999999999999",
       "ServletException: roleid: For input string 99999999999999999999"},
      // The user was stored before the database refused his roles.
      {"a role that names none", admin_, "uname=carol&password=p&fullname=C&roleid=99999",
       "ServletException: Role id 99999 not found"},
      {"a negative role", admin_, "uname=carol&password=p&fullname=C&roleid=-1",
       "ServletException: Role id -1 not found"},
      {"a role that names none after one that does", admin_,
       "uname=carol&password=p&fullname=C&roleid=20&roleid=99998",
       "ServletException: Role id 99998 not found"},
      // Every reader of the value stopped at the NUL, so that the rest of it
      // passed no check.
      {"a NUL in the login name", admin_, "uname=car%00ol&password=p&fullname=C",
       "ServletException: uname: A value cannot hold a NUL byte"},
      {"a NUL before a value too long", admin_,
       "uname=carol&password=p&fullname=C&phone=1111111111%00" + std::string(300, '1'),
       "ServletException: phone: A value cannot hold a NUL byte"},
      {"a NUL at the end", admin_, "uname=carol&password=p&fullname=C%00",
       "ServletException: fullname: A value cannot hold a NUL byte"},
      // Sent as such, a NUL cut the last value and stored what was before it,
      // or dropped the fields after it.
      {"a raw NUL in the last value", admin_,
       std::string("password=p&fullname=C&uname=carol\0b", 35),
       "ServletException: uname: A value cannot hold a NUL byte"},
      {"a raw NUL in the first value", admin_,
       std::string("uname=carol\0b&password=p&fullname=C", 35),
       "ServletException: uname: A value cannot hold a NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("/admin/users/create", c.login, c.form);
    EXPECT_EQ(refusalStatus(c.error), reply.status);
    EXPECT_EQ(error(c.error), reply.body);
  }
  EXPECT_FALSE(manager_->users().hasUname("carol"));
  EXPECT_FALSE(manager_->users().hasUname("car"));
  EXPECT_EQ("", rows("SELECT uname FROM users WHERE uname LIKE 'car%'"));
  // An upper-case JPG name passes the check; a user's picture comes only
  // through an upload.
  Reply created = post("/admin/users/create", admin_, good + "&image=PIC.JPG&email=c%40x.org");
  EXPECT_EQ(200, created.status) << created.body;
  EXPECT_EQ("", created.body);
  std::optional<std::int64_t> id = manager_->users().getId("carol");
  ASSERT_TRUE(id);
  EXPECT_EQ("4;20", roles(*id));
  EXPECT_TRUE(access_->isAdminUser(*id)) << "the roles were read again";
  EXPECT_EQ("carol|Carol|c@x.org|NULL",
            rows("SELECT uname, fullname, email, image FROM users WHERE uname='carol'"));
  EXPECT_EQ("#", rows("SELECT password FROM users WHERE uname='carol'").substr(0, 1));
  EXPECT_TRUE(accepts("carol", "plumtaver"));
  EXPECT_GT(messages_.has(*id), 0) << "a default password is flagged";
}

TEST_P(UserServletTest, UpdateKeepsThePasswordUnlessANewOneIsSentAndReauditsIt) {
  // An administrator changes the profile and the roles; no password, no
  // change of it.
  Reply changed = post("/admin/users/update", admin_,
                       "id=10&uname=viewer&password=&fullname=Vic&mobile=123&roleid=4&roleid=");
  EXPECT_EQ(200, changed.status) << changed.body;
  EXPECT_EQ("Vic|NULL|123", rows("SELECT fullname, title, mobile FROM users WHERE id=10"));
  EXPECT_EQ("4", roles(kViewer));
  EXPECT_TRUE(accepts("viewer", "secret"));
  EXPECT_TRUE(access_->isAdminUser(kViewer));

  // A new password ends the old one and is audited.
  EXPECT_EQ(0, messages_.has(kViewer));
  EXPECT_EQ(200, post("/admin/users/update", admin_,
                      "id=10&uname=viewer&password=quelp&fullname=Vic&roleid=20")
                     .status);
  EXPECT_FALSE(accepts("viewer", "secret"));
  EXPECT_TRUE(accepts("viewer", "quelp"));
  EXPECT_GT(messages_.has(kViewer), 0);
  EXPECT_EQ(200, post("/admin/users/update", admin_,
                      "id=10&uname=viewer&password=better+one&fullname=Vic&roleid=20")
                     .status);
  EXPECT_EQ(0, messages_.has(kViewer));
  EXPECT_EQ("20", roles(kViewer));

  // A password never comes from the URL.
  EXPECT_EQ(200, post("/admin/users/update?password=fromurl", admin_,
                      "id=10&uname=viewer&fullname=Vic&roleid=20")
                     .status);
  EXPECT_TRUE(accepts("viewer", "better one"));
}

TEST_P(UserServletTest, UpdateRefusalsChangeNothing) {
  const std::string viewer = basic("viewer", "secret");
  struct Case {
    const char *name;
    const std::string &login;
    std::string form;
    std::string error;
  } cases[] = {
      {"another user's account", viewer, "id=11&uname=pat&fullname=Pat",
       "ServletException: Permission denied"},
      {"a taken login name", admin_, "id=10&uname=pat&fullname=Vic",
       "ServletException: User Name already exists. Please choose another one"},
      {"a taken login name in other letters", viewer, "id=10&uname=Admin&fullname=Vic",
       "ServletException: User Name already exists. Please choose another one"},
      {"a trailing blank", viewer, "id=10&uname=admin+&fullname=Vic",
       "ServletException: uname: A login name cannot begin or end with a blank"},
      {"a tab", viewer, "id=10&uname=ad%09min&fullname=Vic",
       "ServletException: uname: Control characters are not allowed in a login name"},
      {"no such user", admin_, "id=99&uname=nobody&fullname=N", "ServletException: User not found"},
      {"an administrator leaving the admin role", admin_,
       "id=7&uname=admin&fullname=Changed&roleid=20&roleid=21",
       "ServletException: You cannot remove yourself from the admin role"},
      {"a password too long", admin_,
       "id=10&uname=viewer&fullname=V&password=" + std::string(129, 'p'),
       "ServletException: password: Input too long (max 128 characters)"},
      {"an id that is no number", admin_, "id=1O&uname=viewer&fullname=Changed",
       "ServletException: id: For input string 1O"},
      {"a role that is no number", admin_, "id=10&uname=viewer&fullname=Changed&roleid=4%2C20",
       "ServletException: roleid: For input string 4,20"},
      // The new full name was stored before the database refused the role.
      {"a role that names none", admin_,
       "id=10&uname=viewer&fullname=Changed&password=&roleid=99999",
       "ServletException: Role id 99999 not found"},
      {"a negative role beside one that exists", admin_,
       "id=10&uname=viewer&fullname=Changed&roleid=20&roleid=-1",
       "ServletException: Role id -1 not found"},
      {"a NUL in the full name", viewer, "id=10&uname=viewer&fullname=Changed%00",
       "ServletException: fullname: A value cannot hold a NUL byte"},
      {"a NUL in the id", admin_, "id=10%0011&uname=viewer&fullname=Changed",
       "ServletException: id: A value cannot hold a NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("/admin/users/update", c.login, c.form);
    EXPECT_EQ(refusalStatus(c.error), reply.status);
    EXPECT_EQ(error(c.error), reply.body);
  }
  EXPECT_EQ("admin|Administrator;viewer|Vic \"V\" Viewer;pat|Pat",
            rows("SELECT uname, fullname FROM users WHERE id IN (7, 10, 11) ORDER BY id"));
  EXPECT_EQ("4", roles(kAdmin));
  EXPECT_EQ("20", roles(kViewer));
}

// A change whose row cannot be written, because the database refuses it or
// another session holds the row past the bound (a transaction left open at
// a database prompt), is refused with a text that says which user was not
// stored, and the cached user stays as stored: it kept the refused change,
// which the list and the next login then used as if it were stored, until a
// restart read the old row again.
TEST_P(UserServletTest, AChangeWhoseRowIsNotWrittenIsRefusedAndKeepsTheUserAsStored) {
  using namespace std::chrono_literals;
  manager_->users().setLockWait(300ms);
  runner_->setLockWait(300ms);
  const struct {
    const char *name;
    bool held;
    const char *reason;
  } cases[] = {
      {"a refused row", false, "refused"},
      {"a row another session holds", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held && GetParam() == dunnel::test::Dialect::SQLite) continue;
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    if (c.held) {
      holder->beginTransaction();
      holder->executeQuery("SELECT id FROM users WHERE id=10 FOR UPDATE;").next();
    } else {
      holder->execute(dunnel::test::refusing(GetParam(), "refuse", "UPDATE", "users", c.reason));
    }
    auto changing = std::async(std::launch::async, [&] {
      return post("/admin/users/update", admin_,
                  "id=10&uname=viewer&password=&fullname=Changed&roleid=20");
    });
    // Far beyond the bound: the change waits no longer than it.
    const bool answered = changing.wait_for(60s) == std::future_status::ready;
    if (c.held)
      holder->rollback();
    else
      holder->execute(dunnel::test::notRefusing(GetParam(), "refuse", "users"));
    holder = {};
    ASSERT_TRUE(answered);
    Reply reply = changing.get();
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(0u, reply.body.find(R"({"error":"SQLException: Cannot update user (id=10) -- )"))
        << reply.body;
    EXPECT_NE(std::string::npos, reply.body.find(c.reason)) << reply.body;
    EXPECT_EQ("Vic \"V\" Viewer", rows("SELECT fullname FROM users WHERE id=10"));
    EXPECT_NE(std::string::npos,
              get("/admin/users/get?id=10", admin_).body.find(R"("fullname":"Vic \"V\" Viewer")"));
  }
  EXPECT_EQ(200, post("/admin/users/update", admin_,
                      "id=10&uname=viewer&password=&fullname=Changed&roleid=20")
                     .status);
  EXPECT_EQ("Changed", rows("SELECT fullname FROM users WHERE id=10"));
}

TEST_P(UserServletTest, AUserChangesHisOwnAccountButNotHisRoles) {
  // A profile change keeps the session.
  Reply kept = post("/admin/users/update", viewer_, "id=10&uname=viewer&fullname=Vic&roleid=4");
  EXPECT_EQ(200, kept.status) << kept.body;
  EXPECT_EQ("20", roles(kViewer));
  EXPECT_FALSE(access_->isAdminUser(kViewer));
  // A new login name and password end it: the answer leads to "/".
  Reply session = get("/admin/users/", viewer_);
  std::string cookie = session.header("Set-Cookie");
  ASSERT_NE("<none>", cookie);
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  Reply renamed = post("/admin/users/update", cookie,
                       "id=10&uname=vic&password=new+secret&fullname=Vic&roleid=4");
  EXPECT_EQ(302, renamed.status) << renamed.body;
  EXPECT_TRUE(yurn::Str::endsWithIgnoringCase(renamed.header("Location"), "/"));
  EXPECT_EQ(401, get("/admin/users/get?id=10", cookie).status);
  EXPECT_FALSE(accepts("viewer", "secret"));
  EXPECT_TRUE(accepts("vic", "new secret"));
  EXPECT_EQ("20", roles(kViewer));
}

// A new login name may be of any script and hold spaces, but no invisible
// character or unusual blank, and it may not look like another user's name,
// whether an administrator gives it or a user takes it for himself. A name
// stored before keeps working.
TEST_P(UserServletTest, NewLoginNamesHideNothingAndLookLikeNoOtherName) {
  const std::string hidden =
      "ServletException: uname: A login name can hold no invisible characters and no blanks but "
      "the space";
  const std::string alike =
      "ServletException: uname: This name looks like the login name of another user. Please "
      "choose another one";
  struct Case {
    const char *name;
    const char *uname;
    const std::string *error;  // none: accepted
  } cases[] = {
      {"a no-break space", "admin%C2%A0", &hidden},
      {"a zero-width space", "ad%E2%80%8Bmin", &hidden},
      {"a soft hyphen", "ad%C2%ADmin", &hidden},
      {"a right-to-left override", "%E2%80%AEnimda", &hidden},
      {"an ideographic space", "ad%E3%80%80min", &hidden},
      {"a line separator", "ad%E2%80%A8min", &hidden},
      {"a Hangul filler", "admin%E3%85%A4", &hidden},
      {"bytes that are no UTF-8", "admin%C0", &hidden},
      {"a Cyrillic a", "%D0%B0dmin", &alike},
      {"a Cyrillic capital a", "P%D0%90T", &alike},
      {"a Greek omicron", "tavr%CE%BF", &alike},
      {"a blank Braille pattern", "ad%E2%A0%80min", &hidden},
      {"fullwidth capitals", "%EF%BC%A1%EF%BC%A4%EF%BC%AD%EF%BC%A9%EF%BC%AE", &alike},
      {"fullwidth letters", "%EF%BD%81dmin", &alike},
      {"a capital I", "Ian", nullptr},
      {"a small l for the capital I", "lan", &alike},
      {"a zero for the small o", "tavr0", &alike},
      {"a one for the small i", "adm1n", &alike},
      {"capitals and a one for the I", "ADM1N", &alike},
      {"a fullwidth one for the small i", "adm%EF%BC%91n", &alike},
      {"a zero for the capital O", "TAVR0", &alike},
      {"a digit more", "admin2", nullptr},
      {"an ordinary name", "carol", nullptr},
      {"a space inside", "carol+smith", nullptr},
      {"Cyrillic", "%D0%BF%D0%B0%D0%B2%D0%B5%D0%BB", nullptr},
      {"Japanese", "%E5%B1%B1%E7%94%B0", nullptr},
      {"an accent", "jos%C3%A9", nullptr},
  };
  long long users = count("SELECT COUNT(*) FROM users");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uname = std::string("uname=") + c.uname;
    Reply created = post("/admin/users/create", admin_, uname + "&password=plumtaver&fullname=N");
    if (c.error) {
      EXPECT_EQ(400, created.status);
      EXPECT_EQ(error(*c.error), created.body);
      Reply renamed = post("/admin/users/update", viewer_, "id=10&" + uname + "&fullname=Vic");
      EXPECT_EQ(400, renamed.status);
      EXPECT_EQ(error(*c.error), renamed.body);
    } else {
      EXPECT_EQ(200, created.status) << created.body;
      users++;
    }
    EXPECT_EQ(users, count("SELECT COUNT(*) FROM users"));
  }
  EXPECT_EQ("viewer", rows("SELECT uname FROM users WHERE id=10"));
  EXPECT_TRUE(accepts("\xD0\xBF\xD0\xB0\xD0\xB2\xD0\xB5\xD0\xBB", "plumtaver"));

  // Nor may a name look like the one it replaces, whoever renames: a letter
  // of another script would read as the same account. A change of case alone
  // is a plain one.
  const std::string ownAlike =
      "ServletException: uname: This name looks like the current login name but is another. "
      "Please keep it or choose one that differs plainly";
  for (const char *alikeOwn :
       {"vi%D0%B5wer", "v%C4%B1ewer", "%EF%BD%96iewer", "VI%D0%95WER", "v1ewer"}) {
    SCOPED_TRACE(alikeOwn);
    const std::string form = std::string("id=10&uname=") + alikeOwn + "&fullname=Vic";
    for (const std::string *login : {&viewer_, &admin_}) {
      Reply refused = post("/admin/users/update", *login, form);
      EXPECT_EQ(400, refused.status);
      EXPECT_EQ(error(ownAlike), refused.body);
    }
  }
  EXPECT_EQ("viewer", rows("SELECT uname FROM users WHERE id=10"));
  Reply cased = post("/admin/users/update", admin_, "id=11&uname=Pat&fullname=Pat");
  EXPECT_EQ(200, cased.status) << cased.body;
  EXPECT_EQ("Pat", rows("SELECT uname FROM users WHERE id=11"));

  // A user renames himself in his own script, which ends his session.
  Reply own = post("/admin/users/update", viewer_, "id=10&uname=%D0%B2%D0%B8%D0%BA&fullname=Vic");
  EXPECT_EQ(302, own.status) << own.body;
  EXPECT_TRUE(accepts("\xD0\xB2\xD0\xB8\xD0\xBA", "secret"));

  // Pat's name was stored before the rules: saving it as it is goes on.
  const std::string stored =
      "p\xE2\x80\x8B"
      "at";
  {
    Users::WriteBorrow pat = manager_->users().getForWrite(kPat);
    ASSERT_TRUE(pat);
    pat->uname = stored;
    manager_->users().update(pat);
  }
  Reply kept = post("/admin/users/update", admin_, "id=11&uname=p%E2%80%8Bat&fullname=Patty");
  EXPECT_EQ(200, kept.status) << kept.body;
  EXPECT_EQ("Patty", rows("SELECT fullname FROM users WHERE id=11"));
  EXPECT_TRUE(accepts(stored, "patpat"));
}

// A name's letters keep to one of the Latin, Greek and Cyrillic scripts,
// many of whose letters look alike without being known as look-alikes (a
// Cyrillic te beside a Latin t), whoever gives or takes the name. Real names
// of every script are taken, with digits, and with the scripts that are
// written together, such as Han with Hiragana and Katakana.
TEST_P(UserServletTest, NewLoginNamesKeepToOneOfLatinGreekAndCyrillic) {
  const std::string mixed =
      "ServletException: uname: A login name cannot mix Latin, Greek and Cyrillic letters. Please "
      "write it in one of these scripts";
  const NameCase cases[] = {
      {"a Cyrillic te among Latin letters", "opera\u0442or", false},
      {"a Cyrillic o among Latin capitals", "OPERAT\u043eR", false},
      {"a Greek alpha among Cyrillic letters", "\u043f\u03b1\u0432\u0435\u043b", false},
      {"a Latin letter after Greek ones", "\u03b1\u03bb\u03c6\u03b1x", false},
      {"all three", "a\u03b2\u0432", false},
      {"Latin with accents", "Zo\u00eb Ren\u00e9e", true},
      {"Latin with a combining accent", "Jose\u0301", true},
      {"Vietnamese", "Nguy\u1ec5n V\u0103n", true},
      {"Latin and digits", "anna42", true},
      {"Greek", "\u0395\u03bb\u03ad\u03bd\u03b7", true},
      {"Greek and digits", "\u03bd\u03af\u03ba\u03bf\u03c2 7", true},
      {"Russian", "\u041d\u0430\u0442\u0430\u0448\u0430", true},
      {"Serbian", "\u0402\u043e\u0440\u0452\u0435", true},
      {"Ukrainian and digits", "\u0406\u0432\u0430\u043d 2", true},
      {"Chinese", "\u674e\u5c0f\u9f99", true},
      {"Japanese in Han, Hiragana and Katakana", "\u5c71\u7530\u306f\u306a\u30b3", true},
      {"Korean", "\uae40\ubbfc\uc900", true},
      {"Arabic", "\u0641\u0627\u0637\u0645\u0629", true},
      {"Hebrew", "\u05d3\u05d5\u05d3", true},
      {"Hindi", "\u0930\u093e\u0939\u0941\u0932", true},
      {"Thai", "\u0e2a\u0e21\u0e0a\u0e32\u0e22", true},
      {"Georgian", "\u10dc\u10d8\u10dc\u10dd", true},
      {"Armenian", "\u0531\u0580\u0561\u0574", true},
      {"Latin beside Han", "Wei \u9b4f", true},
  };
  createdOrRefused(cases, mixed);
}

// Marks that sit on a letter, and letters of other scripts that read as an
// I, pass unnoticed beside the name they resemble, whoever gives or takes
// the name. A name with marks is a name of its own beside every name that
// is not the same without them.
TEST_P(UserServletTest, NewLoginNamesThatDifferOnlyByMarksOrAnILookLikeTheOtherName) {
  const std::string alike =
      "ServletException: uname: This name looks like the login name of another user. Please "
      "choose another one";
  const NameCase cases[] = {
      {"a dot below the n", "admi\u1e47", false},
      {"a dot below the a", "\u1ea1dmin", false},
      {"a dot below the o", "tavr\u1ecd", false},
      {"an acute on the a", "\u00e1dmin", false},
      {"a combining acute on the a", "a\u0301dmin", false},
      {"a capital I with a dot", "adm\u0130n", false},
      {"capitals and a capital I with a dot", "ADM\u0130N", false},
      {"a Lisu letter for the i", "adm\ua4f2n", false},
      {"a small Roman numeral one for the i", "adm\u2170n", false},
      {"capitals and a Lisu letter for the I", "ADM\ua4f2N", false},
      {"marks on every letter", "t\u0323a\u0300v\u0302r\u0303o\u0308", false},
      {"an accent", "Ren\u00e9", true},
      {"the same without it", "Rene", false},
      {"the same with another", "Ren\u00e8", false},
      {"Vietnamese", "Nguy\u1ec5n", true},
      {"an umlaut", "M\u00fcller", true},
      {"a Devanagari vowel sign", "\u0928\u093f\u0927\u093f", true},
  };
  createdOrRefused(cases, alike);
  // Nor may one's own name gain a mark.
  Reply own = post("/admin/users/update", viewer_, "id=10&uname=vi%C3%A9wer&fullname=Vic");
  EXPECT_EQ(400, own.status);
  EXPECT_EQ(error("ServletException: uname: This name looks like the current login name but is "
                  "another. Please keep it or choose one that differs plainly"),
            own.body);
}

// Letters with a stroke, bar or hook and small capitals read as their base
// letter, a turned e as an a and an l as an i, beside the name they resemble,
// whoever gives or takes the name. Real names written with such letters are
// names of their own beside every name that is not the same without them.
TEST_P(UserServletTest,
       NewLoginNamesThatDifferOnlyByAStrokeASmallCapitalOrAnLLookLikeTheOtherName) {
  const std::string alike =
      "ServletException: uname: This name looks like the login name of another user. Please "
      "choose another one";
  const NameCase cases[] = {
      {"small capitals", "\u1d00\u1d05\u1d0d\u026a\u0274", false},
      {"a small capital a", "\u1d00dmin", false},
      {"a d with a stroke", "a\u0111min", false},
      {"a capital D with a stroke", "A\u0110MIN", false},
      {"an o with a stroke", "tavr\u00f8", false},
      {"a capital O with a stroke", "TAVR\u00d8", false},
      {"a barred o", "tavr\u0275", false},
      {"a turned e for the a", "\u01dddmin", false},
      {"a schwa for the a", "\u0259dmin", false},
      {"an eng for the n", "admi\u014b", false},
      {"an l for the i", "admln", false},
      {"an ordinary name", "oncall", true},
      {"an l with a stroke", "onca\u0142l", false},
      {"an l with a bar", "onca\u019al", false},
      {"an i for an l", "oncail", false},
      {"dotless i for both l", "onca\u0131\u0131", false},
      {"a capital L", "Lina", true},
      {"a capital I beside the capital L", "Iina", true},
      {"Polish", "\u0141ukasz", true},
      {"Danish", "S\u00f8ren", true},
      {"the Danish without its stroke", "Soren", false},
      {"Vietnamese with a d with a stroke", "\u0110\u1ee9c", true},
      {"Icelandic with an eth", "Gu\u00f0r\u00fan", true},
      {"the Icelandic with a d", "Gudrun", false},
      {"Icelandic with a thorn", "\u00de\u00f3runn", true},
      {"Turkish", "I\u015f\u0131k", true},
      {"Azerbaijani", "H\u0259s\u0259n", true},
      {"Kazakh", "\u049a\u0430\u043d\u0430\u0442", true},
      {"the Kazakh with a plain ka", "\u041a\u0430\u043d\u0430\u0442", false},
  };
  createdOrRefused(cases, alike);
  // Nor may one's own name gain a stroke.
  Reply own = post("/admin/users/update", viewer_, "id=10&uname=vi%C9%87wer&fullname=Vic");
  EXPECT_EQ(400, own.status);
  EXPECT_EQ(error("ServletException: uname: This name looks like the current login name but is "
                  "another. Please keep it or choose one that differs plainly"),
            own.body);
}

// An HTML list shows a run of blanks as one: a name that is another's but
// for the length of such a run reads as the other, whoever gives or takes
// it. A name with blanks is a name of its own beside one without, and
// signs in as it is.
TEST_P(UserServletTest, NewLoginNamesThatDifferOnlyByARunOfBlanksLookLikeTheOtherName) {
  const NameCase cases[] = {
      {"a blank", "ad min", true},           {"two blanks", "ad  min", false},
      {"three blanks", "ad   min", false},   {"blanks elsewhere", "a d min", true},
      {"runs of them", "a  d   min", false},
  };
  createdOrRefused(cases,
                   "ServletException: uname: This name looks like the login name of another user. "
                   "Please choose another one");
  // Nor may one's own name lengthen a run of its blanks.
  ASSERT_EQ(302, post("/admin/users/update", viewer_, "id=10&uname=vic+tor&fullname=Vic").status);
  const std::string vic = basic("vic tor", "secret");
  for (const char *alike : {"vic++tor", "vic+++tor"}) {
    SCOPED_TRACE(alike);
    Reply own =
        post("/admin/users/update", vic, std::string("id=10&uname=") + alike + "&fullname=Vic");
    EXPECT_EQ(400, own.status);
    EXPECT_EQ(error("ServletException: uname: This name looks like the current login name but is "
                    "another. Please keep it or choose one that differs plainly"),
              own.body);
  }
  EXPECT_EQ("vic tor", rows("SELECT uname FROM users WHERE id=10"));
}

// In Thai and the scripts of India the marks on a letter are its vowels and
// tone marks: names that differ by them are names of their own. Accents on
// Latin, Greek and Cyrillic letters still pass unnoticed.
TEST_P(UserServletTest, NewLoginNamesThatDifferByAVowelSignAreNamesOfTheirOwn) {
  const NameCase cases[] = {
      {"Thai", "\u0e15\u0e34\u0e4a\u0e01", true},
      {"Thai with another vowel", "\u0e15\u0e38\u0e4a\u0e01", true},
      {"Thai with another tone mark", "\u0e15\u0e38\u0e49\u0e01", true},
      {"Thai without its tone mark", "\u0e15\u0e38\u0e01", true},
      {"Devanagari", "\u0938\u092e\u0928", true},
      {"Devanagari with a vowel sign", "\u0938\u0941\u092e\u0928", true},
      {"Devanagari with a virama", "\u0938\u094d\u092e\u0928", true},
      {"Bengali", "\u09b8\u09c1\u09ae\u09a8", true},
      {"Bengali with another vowel sign", "\u09b8\u09c3\u09ae\u09a8", true},
      {"Devanagari with a nukta", "\u0915\u093c\u092e\u0930", true},
      {"the same without it", "\u0915\u092e\u0930", false},
      {"Greek with an accent", "\u0395\u03bb\u03ad\u03bd\u03b7", true},
      {"the Greek without it", "\u0395\u03bb\u03b5\u03bd\u03b7", false},
      {"Cyrillic with a diaeresis", "\u0410\u043b\u0451\u043d\u0430", true},
      {"the Cyrillic without it", "\u0410\u043b\u0435\u043d\u0430", false},
      {"Latin with a cedilla", "Fran\u00e7ois", true},
      {"the Latin without it", "Francois", false},
      // Such marks on Latin letters are accents beside admin.
      {"a Thai tone mark on a Latin letter", "adm\u0e48in", false},
      {"a Thai vowel on a Latin letter", "adm\u0e34in", false},
      {"a Devanagari vowel sign on a Latin letter", "a\u0941dmin", false},
      {"a Vedic accent on a Latin letter", "adm\u0951in", false},
      {"a grave accent of Vedic on a Latin letter", "a\u0952dmin", false},
      {"a combining asterisk on a Latin letter", "a\u20f0dmin", false},
      {"a deletion mark on a Latin letter", "a\u1dfbdmin", false},
  };
  createdOrRefused(cases,
                   "ServletException: uname: This name looks like the login name of another user. "
                   "Please choose another one");
}

TEST_P(UserServletTest, DeleteRemovesTheUserWithHisRolesAndPicture) {
  struct Case {
    const char *name;
    const std::string &login;
    std::string form;
    std::string error;
  } cases[] = {
      {"no administrator", viewer_, "id=11", "ServletException: Permission denied"},
      {"no id", admin_, "", "ServletException: Missing required id parameter"},
      {"no such user", admin_, "id=99", "ServletException: User not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("/admin/users/delete", c.login, c.form);
    EXPECT_EQ(refusalStatus(c.error), reply.status);
    EXPECT_EQ(error(c.error), reply.body);
  }
  ASSERT_EQ(200,
            upload(admin_, {{"id", "11"}, {"uploadimage", kPng, "p.png", "image/png"}}).status);
  std::filesystem::path picture = uploads_ / image(kPat);
  ASSERT_TRUE(std::filesystem::exists(picture));
  Reply deleted = post("/admin/users/delete", admin_, "id=11");
  EXPECT_EQ(200, deleted.status) << deleted.body;
  EXPECT_EQ("", deleted.body);
  EXPECT_EQ("<no user>", image(kPat));
  EXPECT_EQ("0", rows("SELECT count(*) FROM users WHERE id=11"));
  EXPECT_EQ("", roles(kPat));
  EXPECT_EQ("10", rows("SELECT userid FROM userroles WHERE roleid=20"));
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_FALSE(accepts("pat", "patpat"));
}

TEST_P(UserServletTest, UploadStoresACheckedPictureUnderANameTheServerMakes) {
  std::filesystem::create_directories(uploads_);
  // pat's stored name leads out of the folder: replacing it deletes nothing.
  const std::filesystem::path victim = uploads_.parent_path() / "victim.png";
  yurn::test::writeFile(victim.string(), "keep me");
  const FormPart png = {"uploadimage", kPng, "../../evil.png", "image/png"};
  struct Case {
    const char *name;
    const std::string &login;
    std::vector<FormPart> parts;
    std::string error;
  } cases[] = {
      {"no picture",
       viewer_,
       {{"id", "10"}},
       "Uploading user image -- Missing upload image parameter"},
      {"no user", viewer_, {png}, "Uploading user image -- Misssing id parameter"},
      {"another user's picture", viewer_, {{"id", "11"}, png}, "Permission denied"},
      {"no file",
       viewer_,
       {{"id", "10"}, {"uploadimage", kPng}},
       "Uploading user image -- Invalid file type"},
      {"no image type",
       viewer_,
       {{"id", "10"}, {"uploadimage", kPng, "a.png", "text/plain"}},
       "Uploading user image -- File content type not supported"},
      {"not a picture",
       viewer_,
       {{"id", "10"}, {"uploadimage", "<svg onload=x>", "a.png", "image/png"}},
       "Uploading user image -- Invalid image file"},
      {"too large",
       viewer_,
       {{"id", "10"},
        {"uploadimage", kPng + std::string(UserServlet::kMaxImageSize, 'x'), "a.png", "image/png"}},
       "Uploading user image -- Image too large (max 1048576 bytes)"},
      {"no such user", admin_, {{"id", "99"}, png}, "User not found"},
      {"an id that is no number", viewer_, {{"id", "ten"}, png}, "id: For input string ten"},
      // Read up to the NUL, the id was the viewer's own.
      {"a NUL in the id",
       viewer_,
       {{"id", std::string("10\0junk", 7)}, png},
       "id: A value cannot hold a NUL byte"},
      {"a NUL at the end of the id",
       viewer_,
       {{"id", std::string("10\0", 3)}, png},
       "id: A value cannot hold a NUL byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = upload(c.login, c.parts);
    EXPECT_EQ(refusalStatus(c.error), reply.status);
    EXPECT_EQ(error("ServletException: " + c.error), reply.body);
  }
  EXPECT_EQ("", image(kViewer));
  EXPECT_TRUE(std::filesystem::is_empty(uploads_));

  // One's own picture, then an administrator's for pat, then a new one of
  // one's own that replaces the first.
  Reply own = upload(viewer_, {{"id", "10"}, png});
  ASSERT_EQ(200, own.status) << own.body;
  const std::string first = image(kViewer);
  EXPECT_TRUE(UserServlet::isImageName(first)) << first;
  EXPECT_TRUE(first.ends_with(".png")) << first;
  EXPECT_EQ(kPng, yurn::test::fileContents((uploads_ / first).string()));
  ASSERT_EQ(200,
            upload(admin_, {{"id", "11"}, {"uploadimage", kGif, "p.gif", "image/gif"}}).status);
  EXPECT_TRUE(image(kPat).ends_with(".gif"));
  EXPECT_EQ("keep me", yurn::test::fileContents(victim.string()));
  ASSERT_EQ(200,
            upload(viewer_, {{"id", "10"}, {"uploadimage", kGif, "x.gif", "IMAGE/GIF"}}).status);
  EXPECT_NE(first, image(kViewer));
  EXPECT_FALSE(std::filesystem::exists(uploads_ / first));
  EXPECT_EQ(image(kViewer), rows("SELECT image FROM users WHERE id=10"));

  // The picture as the pages load it.
  Reply shown = get("/admin/users/avatar?id=10", viewer_);
  EXPECT_EQ(200, shown.status);
  EXPECT_EQ("image/gif", shown.header("Content-Type"));
  EXPECT_EQ(kGif, shown.body);
  EXPECT_EQ(200, get("/admin/users/avatar?id=10", admin_).status);
  EXPECT_EQ(error("ServletException: Permission denied"),
            get("/admin/users/avatar?id=11", viewer_).body);
  EXPECT_EQ(404, get("/admin/users/avatar?id=7", admin_).status) << "no picture";
}

TEST_P(UserServletTest, PicturesArePrivateAndNeverReadThroughALink) {
  // As the daemon runs: every mode is the server's own choice.
  const mode_t mask = umask(0);
  Reply own = upload(viewer_, {{"id", "10"}, {"uploadimage", kPng, "p.png", "image/png"}});
  umask(mask);
  ASSERT_EQ(200, own.status) << own.body;
  auto mode = [](const std::filesystem::path &p) {
    return static_cast<int>(std::filesystem::symlink_status(p).permissions() &
                            std::filesystem::perms::mask);
  };
  const std::filesystem::path picture = uploads_ / image(kViewer);
  EXPECT_EQ(0700, mode(uploads_.parent_path()));
  EXPECT_EQ(0700, mode(uploads_));
  EXPECT_EQ(0600, mode(picture));

  // The picture swapped for a link to a secret, or for a folder: no avatar.
  const std::filesystem::path secret = std::filesystem::path(path()) / "server.xml";
  yurn::test::writeFile(secret.string(), "<Server secret=\"yes\"/>");
  std::filesystem::remove(picture);
  std::filesystem::create_symlink(secret, picture);
  Reply linked = get("/admin/users/avatar?id=10", viewer_);
  EXPECT_EQ(404, linked.status);
  EXPECT_EQ(std::string::npos, linked.body.find("secret")) << linked.body;
  std::filesystem::remove(picture);
  std::filesystem::create_directory(picture);
  EXPECT_EQ(404, get("/admin/users/avatar?id=10", viewer_).status);

  // A folder made wide before is narrowed by the next upload.
  std::filesystem::permissions(uploads_, std::filesystem::perms::all);
  ASSERT_EQ(200,
            upload(viewer_, {{"id", "10"}, {"uploadimage", kGif, "x.gif", "image/gif"}}).status);
  EXPECT_EQ(0700, mode(uploads_));
  EXPECT_EQ(kGif, get("/admin/users/avatar?id=10", viewer_).body);
}

TEST_P(UserServletTest, AnyOtherPostIsNoService) {
  Reply reply = post("/admin/users/rename", admin_, "id=10");
  EXPECT_EQ(404, reply.status);
  EXPECT_EQ(error("No such service"), reply.body);
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserServletTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
