#pragma once
// The welcome pages of the first run, dispatched on the end of the request
// path ignoring case:
//   GET  ".../2.html"     the page "/welcome/2.html": new passwords for the
//                         default accounts, with the progress of this
//                         session ("isadmin", "admin", "tavro", "done");
//   POST ".../2.html"     sets the password of the account "uname" to
//                         "password" (an administrator's, with the CSRF
//                         token "csrf"), then that page again; a missing
//                         or wrong token answers 403, as the container
//                         answers for any other form;
//   GET  ".../3.html"     the page "/welcome/3.html": the release checks,
//                         with "releasefeed" set when a feed address is
//                         configured (the checks can run);
//   POST ".../setostrane" and ".../settavro"
//                         switch the check for new server or agent releases
//                         ("newostranenotification", "newtavronotification":
//                         "true", "on" or "1" switches it on) and answer
//                         {"status":2,"description":"<outcome of the check>"}.
// Anything else answers the container's 404 "Not found". Failures of the
// pages answer the error page, those of the two switches {"error":"..."},
// through the runner.
//
// The progress is kept in the user's session: an attribute "admin" or
// "tavro" ("1") for each default account whose password was set, and "done"
// once both were. Once "done", posting a password changes nothing. Changing
// a password makes the realm forget the user, so that every other login of
// that user ends; the session that changed its own user's password keeps its
// login with the new password. Either way the password audit runs again.
//
// Threads: connector workers, any number at once; no state of its own.

#include <string_view>

#include "kernel/Servlet.hpp"

namespace yurn {
class Realm;
}

namespace ostrane {

class AccessManager;
class CheckUpdatesTask;
class Service;
class Users;
struct ServiceContext;

class WelcomeServlet final : public yurn::Servlet {
 public:
  static constexpr const char *kPasswords = "/welcome/2.html";
  static constexpr const char *kSettings = "/welcome/3.html";

  // Requests run through runner; access tells administrators, users holds
  // the accounts, realm gives a fresh principal after a password change and
  // updates switches the release checks. All must outlive the servlet.
  WelcomeServlet(Service &runner, AccessManager &access, Users &users, yurn::Realm &realm,
                 CheckUpdatesTask &updates);
  WelcomeServlet(const WelcomeServlet &) = delete;
  WelcomeServlet &operator=(const WelcomeServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void showPasswordProgress(ServiceContext &ctx);
  void showSettingsProgress(ServiceContext &ctx);
  void updatePassword(ServiceContext &ctx);
  // Switches one release check by the boolean parameter and prints the
  // answer.
  void setCheck(ServiceContext &ctx, std::string_view parameter, bool server);

  Service &runner_;
  AccessManager &access_;
  Users &users_;
  yurn::Realm &realm_;
  CheckUpdatesTask &updates_;
};

}  // namespace ostrane
