#pragma once
// The users servlet: the accounts of the web interface, their role
// memberships and avatar pictures. The end of the request path (ignoring
// case) picks the operation:
//   GET  ".../list"    every user by full name, for an administrator:
//                      [{"id","uname","fullname","image","title","email",
//                      "mobile","imname","imtype","avatar","unsafepassword"}];
//   GET  ".../get"     the user "id" with the ids of his roles, for an
//                      administrator or the user himself; never the stored
//                      password;
//   GET  ".../avatar"  the picture of the user "id" (the same permission);
//   GET  ".../edit"    the page "/admin/users/crud.csp", any other GET the
//                      page "/admin/users/index.csp";
//   POST ".../create"  a new user with the repeated "roleid" as his roles
//                      (administrator);
//   POST ".../update"  the user "id" (an administrator, or the user himself,
//                      who keeps his roles); an empty "password" keeps the
//                      stored one. Changing one's own login name or password
//                      ends one's session: the answer is a redirect to "/";
//   POST ".../delete"  the user "id" (administrator);
//   POST ".../upload"  a multipart body with the picture "uploadimage" for
//                      the user "id": one's own, or anyone's for an
//                      administrator;
// any other POST answers 404 {"error":"No such service"}. Create and update
// check their form first (lengths, required values, the image name rule);
// every refusal answers 500 {"error":"<exception>: <message>"}.
//
// A picture must be a PNG, JPEG or GIF file (by its first bytes) of at most
// kMaxImageSize bytes. It is stored under a name the server makes in
// <home>/docroot/uploads/ and becomes the user's image at once; the picture
// it replaces is deleted. The image of a user changes only this way: the
// "image" of create and update is checked but not stored. A file is only
// ever named by a plain base name inside that folder. The folder and
// docroot/ are mode 0700 and pictures 0600, whatever the umask; a picture is
// served only as a regular file of the folder, never through a link.
//
// Threads: connector workers, any number at once; no state of its own. A
// user is held for writing from the read of his fields to Users::update, and
// no other object meanwhile; the role rewrite runs after the user is given
// back, in a transaction on the request's connection, and the access manager
// rereads the roles on it.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kernel/Servlet.hpp"

namespace yurn {
class Observable;
}

namespace ostrane {

class AccessManager;
class Service;
class SystemMessages;
class Users;
struct ServiceContext;

class UserServlet final : public yurn::Servlet {
 public:
  static constexpr const char *kListPage = "/admin/users/index.csp";
  static constexpr const char *kEditPage = "/admin/users/crud.csp";
  // The largest picture taken.
  static constexpr std::int64_t kMaxImageSize = 1024 * 1024;

  // Requests run through runner; access tells administrators and rereads
  // the roles, users holds the accounts, observable carries the role
  // change, messages tells the flagged passwords; pictures live under home.
  // All but home must outlive the servlet.
  UserServlet(Service &runner, AccessManager &access, Users &users, yurn::Observable &observable,
              SystemMessages &messages, std::filesystem::path home);
  UserServlet(const UserServlet &) = delete;
  UserServlet &operator=(const UserServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

  // Whether name is a picture's file name: letters and digits, a dot and an
  // extension of gif, png, tiff, jpg or jpeg (any case).
  static bool isImageName(std::string_view name);

 private:
  void list(ServiceContext &ctx);
  void get(ServiceContext &ctx);
  void avatar(ServiceContext &ctx);
  void create(ServiceContext &ctx);
  void update(ServiceContext &ctx);
  void remove(ServiceContext &ctx);
  void upload(ServiceContext &ctx);
  // Makes roles (the "roleid" values) the roles of userid when the requester
  // is an administrator.
  void updateRoles(ServiceContext &ctx, std::int64_t userid,
                   const std::vector<std::int64_t> &roles);
  // Refuses an administrator's edit of himself that would leave him without
  // an admin role among roles.
  void checkOwnAdminRole(ServiceContext &ctx, std::int64_t userid,
                         const std::vector<std::int64_t> &roles);
  bool isAdmin(const ServiceContext &ctx);
  std::filesystem::path uploads() const { return home_ / "docroot" / "uploads"; }

  Service &runner_;
  AccessManager &access_;
  Users &users_;
  yurn::Observable &observable_;
  SystemMessages &messages_;
  const std::filesystem::path home_;
};

}  // namespace ostrane
