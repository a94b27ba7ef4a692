#include "ostrane/UserServlet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Connection.hpp"
#include "ResultSet.hpp"
#include "core/AccessManager.hpp"
#include "core/LoginName.hpp"
#include "core/String.hpp"
#include "core/SystemMessages.hpp"
#include "core/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/Part.hpp"
#include "io/OutputStream.hpp"
#include "ostrane/Service.hpp"
#include "system/Crypto.hpp"
#include "util/Observable.hpp"
#include "util/Str.hpp"

namespace ostrane {

namespace {

constexpr const char *kSelectUsers =
    "SELECT id, uname, fullname, image, title, email, mobile, imname, imtype FROM users ORDER BY "
    "fullname";
// The names of the text columns of kSelectUsers, from the second on.
constexpr const char *kListedTexts[] = {"uname", "fullname", "image",  "title",
                                        "email", "mobile",   "imname", "imtype"};
constexpr const char *kDeleteRoles = "DELETE FROM userroles WHERE userid=?;";
constexpr const char *kInsertRole = "INSERT INTO userroles(userid, roleid) VALUES(?, ?);";
constexpr const char *kSelectRole = "SELECT id FROM roles WHERE id=?;";

constexpr const char *kAdminAvatar = "avatar-1.png";
constexpr const char *kCollectorAvatar = "avatar-2.png";
constexpr const char *kUserAvatar = "avatar-3.png";

// The form of create and update, in the order it is checked.
enum Field {
  kId,
  kUname,
  kPassword,
  kFullname,
  kTitle,
  kEmail,
  kPhone,
  kMobile,
  kImname,
  kImtype,
  kImage,
  kFields
};

struct FieldRule {
  const char *name;
  bool required;
  int maximum;
};

constexpr std::array<FieldRule, kFields> kForm = {{
    {"id", false, 20},
    {"uname", true, 20},
    {"password", true, 128},
    {"fullname", true, 255},
    {"title", false, 255},
    {"email", false, 255},
    {"phone", false, 40},
    {"mobile", false, 40},
    {"imname", false, 255},
    {"imtype", false, 20},
    {"image", false, 255},
}};

// A picture's kind by its first bytes, with the extension its file gets.
struct Magic {
  std::string_view bytes;
  const char *extension;
  const char *contentType;
};

constexpr Magic kMagics[] = {
    {"\x89PNG\r\n\x1a\n", "png", "image/png"},
    {"\xff\xd8\xff", "jpg", "image/jpeg"},
    {"GIF87a", "gif", "image/gif"},
    {"GIF89a", "gif", "image/gif"},
};

const Magic *magicOf(std::string_view content) {
  for (const Magic &magic : kMagics)
    if (content.substr(0, magic.bytes.size()) == magic.bytes) return &magic;
  return nullptr;
}

const char *contentTypeOf(std::string_view name) {
  std::string_view extension = name.substr(name.rfind('.') + 1);
  if (yurn::Str::equalIgnoringCase(extension, "png")) return "image/png";
  if (yurn::Str::equalIgnoringCase(extension, "gif")) return "image/gif";
  if (yurn::Str::equalIgnoringCase(extension, "tiff")) return "image/tiff";
  return "image/jpeg";
}

// A refusal of what the user sent: asked again, it is refused again.
[[noreturn]] void refuse(const char *message) { REFUSE(Refusal::kInvalid, "%s", message); }

// Pictures are the server's own: only its user reads or changes them,
// whatever the process's umask.
constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kPrivateFile = 0600;

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// path as a directory of kPrivateDirectory, made when missing; one made
// wider before (under umask 0) is narrowed. A link or any other file there
// raises IOException.
void makePrivateDirectory(const std::filesystem::path &path) {
  if (::mkdir(path.c_str(), kPrivateDirectory) != 0 && errno != EEXIST)
    THROW(yurn::IOException, "Cannot make the directory %s -- %s", path.c_str(),
          std::strerror(errno));
  Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0)
    THROW(yurn::IOException, "Cannot use the directory %s -- %s", path.c_str(),
          std::strerror(errno));
  if ((st.st_mode & 07777) != kPrivateDirectory && ::fchmod(dir.get(), kPrivateDirectory) != 0)
    THROW(yurn::IOException, "Cannot protect the directory %s -- %s", path.c_str(),
          std::strerror(errno));
}

// Writes size bytes to a new file at path of kPrivateFile; nothing of that
// name may exist, not even a link. Raises IOException.
void writeNewFile(const std::filesystem::path &path, const char *bytes, std::int64_t size) {
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (file.get() < 0)
    THROW(yurn::IOException, "Cannot write to '%s' -- %s", path.c_str(), std::strerror(errno));
  while (size > 0) {
    ssize_t n = ::write(file.get(), bytes, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n == 0 ? EIO : errno;
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      THROW(yurn::IOException, "Cannot write to '%s' -- %s", path.c_str(), std::strerror(error));
    }
    bytes += n;
    size -= n;
  }
}

// The content of the regular file name right inside directory, opened
// without following a link at either; none for anything else.
std::optional<std::string> readPicture(const std::filesystem::path &directory,
                                       const std::string &name, std::int64_t limit) {
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  // Non-blocking, so that a fifo put in a picture's place cannot hold the
  // worker; it is refused below as any file that is not regular.
  Descriptor file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
    return std::nullopt;
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

// A login name must read as what it is: one that differs from another only
// by an invisible byte or a blank at its ends could sign in as a look-alike.
void checkLoginName(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    refuse("uname: Control characters are not allowed in a login name");
  if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
    refuse("uname: A login name cannot begin or end with a blank");
}

// A name being set, beyond what every saved name is checked for: no hidden
// character, and no look-alike of another user's name, who could be taken
// for the other one in every list and mail.
void checkNewLoginName(const Users &users, std::string_view name, std::int64_t self = -1) {
  if (LoginName::hasHiddenCharacters(name))
    refuse("uname: A login name can hold no invisible characters and no blanks but the space");
  if (users.hasUnameLookingLike(name, self))
    refuse("uname: This name looks like the login name of another user. Please choose another one");
}

// Checked last, so that a name that looks like another tells so: letters of
// these scripts that look alike are not all known as look-alikes.
void checkLoginNameScripts(std::string_view name) {
  if (LoginName::mixesLatinGreekCyrillic(name))
    refuse(
        "uname: A login name cannot mix Latin, Greek and Cyrillic letters. Please write it in one "
        "of these scripts");
}

void appendText(std::string &out, std::string_view text) {
  out += '"';
  String::appendJSON(out, text);
  out += '"';
}

void appendMember(std::string &out, const char *name, const std::optional<std::string> &text) {
  yurn::Str::appendf(out, ",\"%s\":", name);
  appendText(out, text.value_or(""));
}

void answerJSON(ServiceContext &ctx, const std::string &out) {
  ctx.res.setContentType("application/json");
  ctx.res.getOutputStream()->write(out.data(), static_cast<std::int64_t>(out.size()));
}

// The value of the posted "id": -1 when absent or empty; no number is
// refused.
std::int64_t idParameter(const yurn::HttpRequest &req) {
  std::optional<std::string_view> value = req.getParameter("id");
  if (!value || value->empty()) return -1;
  return formNumber("id", *value);
}

// The value of "id" that names a user: one that is missing, empty or no
// number is refused.
std::int64_t requiredId(const yurn::HttpRequest &req) {
  std::optional<std::string_view> value = req.getParameter("id");
  if (!value || value->empty()) REFUSE(Refusal::kInvalid, "%s", "Missing required id parameter");
  return addressNumber("id", *value);
}

// The edit page's address: without an id it offers a new account, so an id
// given must be one a user can have, or the page would offer a new account
// in place of the one asked for.
void checkEditAddress(const yurn::HttpRequest &req) {
  std::optional<std::string_view> value = req.getParameter("id");
  if (!value || value->empty()) return;
  const std::string id(*value);
  if (!yurn::Str::match("^[0-9]{1,18}$", id.c_str()))
    REFUSE(Refusal::kInvalid, "Invalid 'id' parameter: %s", id.c_str());
}

// The parameter of a form field; a password is read from the body only, as
// a URL is kept in logs and histories.
std::optional<std::string_view> formValue(const yurn::HttpRequest &req, Field field) {
  if (field == kPassword) return req.getBodyParameter(kForm[field].name);
  return req.getParameter(kForm[field].name);
}

// A text field as stored: an absent or empty value clears it.
std::optional<std::string> textOf(const yurn::HttpRequest &req, Field field) {
  std::optional<std::string_view> value = formValue(req, field);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

std::string hashed(std::string_view password) {
  char stored[yurn::Crypto::kPasswordSize];
  const std::string clear(password);
  if (yurn::Crypto::shaPassword(clear.c_str(), stored) == nullptr)
    THROW(yurn::ServletException, "%s", "Cannot make the password hash");
  return stored;
}

// The profile fields that create and update set alike.
void setProfile(const yurn::HttpRequest &req, UserObject &user) {
  user.fullname = textOf(req, kFullname);
  user.title = textOf(req, kTitle);
  user.email = textOf(req, kEmail);
  user.phone = textOf(req, kPhone);
  user.mobile = textOf(req, kMobile);
  user.imname = textOf(req, kImname);
  user.imtype = textOf(req, kImtype);
}

// The non-empty "roleid" values in request order, each once.
std::vector<std::int64_t> roleIds(const yurn::HttpRequest &req) {
  std::vector<std::string_view> values = req.getParameterValues("roleid");
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> seen;
  for (auto value = values.rbegin(); value != values.rend(); ++value) {
    if (value->empty()) continue;
    std::int64_t id = formNumber("roleid", *value);
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Each role id must name a role: a membership of none would be refused by
// the database only after the user was stored.
void checkRolesExist(dunnel::Connection &con, const std::vector<std::int64_t> &roles) {
  for (std::int64_t role : roles) {
    if (!con.executeQuery(kSelectRole, role).next())
      REFUSE(Refusal::kNotFound, "Role id %lld not found", static_cast<long long>(role));
  }
}

}  // namespace

UserServlet::UserServlet(Service &runner, AccessManager &access, Users &users,
                         yurn::Observable &observable, SystemMessages &messages,
                         std::filesystem::path home)
    : runner_(runner),
      access_(access),
      users_(users),
      observable_(observable),
      messages_(messages),
      home_(std::move(home)) {}

bool UserServlet::isImageName(std::string_view name) {
  const std::string text(name);
  if (!yurn::Str::match("^[a-zA-Z0-9]+[.][a-zA-Z0-9]{3,4}$", text.c_str())) return false;
  std::string_view extension = name.substr(name.rfind('.') + 1);
  for (const char *allowed : {"gif", "png", "tiff", "jpg", "jpeg"})
    if (yurn::Str::equalIgnoringCase(extension, allowed)) return true;
  return false;
}

bool UserServlet::isAdmin(const ServiceContext &ctx) { return access_.isAdminUser(ctx.userid); }

void UserServlet::doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  std::string_view path = request.getRequestURI();
  if (yurn::Str::endsWithIgnoringCase(path, "/list")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { list(c); };
    runner_.doData(ctx);
    return;
  }
  if (yurn::Str::endsWithIgnoringCase(path, "/get")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { get(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/avatar")) {
    ctx.json = true;
    ctx.service = [this](ServiceContext &c) { avatar(c); };
  } else {
    // Every user edits his own account; the list is the administrators'.
    if (yurn::Str::endsWithIgnoringCase(path, "/edit")) {
      ctx.templatePath = kEditPage;
      ctx.service = [](ServiceContext &c) { checkEditAddress(c.req); };
      runner_.doPage(ctx);
    } else {
      ctx.templatePath = kListPage;
      runner_.doAdminPage(ctx);
    }
    return;
  }
  runner_.doService(ctx);
}

void UserServlet::doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) {
  ServiceContext ctx(request, response);
  ctx.json = true;
  std::string_view path = request.getRequestURI();
  std::array<FormField, kFields> form;
  for (int i = 0; i < kFields; i++) {
    Field field = static_cast<Field>(i);
    form[i] = {kForm[i].name, formValue(request, field), kForm[i].required, kForm[i].maximum};
  }
  const bool creating = yurn::Str::endsWithIgnoringCase(path, "/create");
  if (creating || yurn::Str::endsWithIgnoringCase(path, "/update")) {
    // An update without a new password keeps the stored one.
    form[kPassword].required = creating;
    ctx.form = form;
    ctx.prepare = [](ServiceContext &c) {
      for (const FormField &field : c.form) {
        std::string_view value = field.value.value_or("");
        if (!value.empty() && value.size() > static_cast<std::size_t>(field.maximum))
          REFUSE(Refusal::kInvalid, "%.*s: Input too long (max %d characters)",
                 static_cast<int>(field.name.size()), field.name.data(), field.maximum);
        if (field.name == kForm[kImage].name && !value.empty() && !isImageName(value))
          refuse("Invalid image file");
        if (field.name == kForm[kUname].name) checkLoginName(value);
        if (field.required && value.empty())
          REFUSE(Refusal::kInvalid, "%.*s: require a value.", static_cast<int>(field.name.size()),
                 field.name.data());
      }
      return true;
    };
    if (creating)
      ctx.service = [this](ServiceContext &c) { create(c); };
    else
      ctx.service = [this](ServiceContext &c) { update(c); };
    runner_.doData(ctx);
    return;
  }
  if (yurn::Str::endsWithIgnoringCase(path, "/delete")) {
    ctx.service = [this](ServiceContext &c) { remove(c); };
  } else if (yurn::Str::endsWithIgnoringCase(path, "/upload")) {
    ctx.service = [this](ServiceContext &c) { upload(c); };
  } else {
    Service::sendError(ctx, 404, "No such service\n");
    return;
  }
  runner_.doService(ctx);
}

void UserServlet::list(ServiceContext &ctx) {
  if (!isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  dunnel::ResultSet &row = ctx.connection->executeQuery(kSelectUsers);
  std::string out = "[";
  bool first = true;
  while (row.next()) {
    std::int64_t id = row.getLLong(1);
    yurn::Str::appendf(out, "%s{\"id\":%lld", first ? "" : ",", static_cast<long long>(id));
    first = false;
    for (int column = 2; column <= 9; column++) {
      yurn::Str::appendf(out, ",\"%s\":", kListedTexts[column - 2]);
      appendText(out, row.getString(column).value_or(""));
    }
    const char *avatar = access_.isAdminUser(id)       ? kAdminAvatar
                         : access_.isCollectorUser(id) ? kCollectorAvatar
                                                       : kUserAvatar;
    yurn::Str::appendf(out, ",\"avatar\":\"%s\",\"unsafepassword\":%d}", avatar,
                       messages_.has(id) != 0 ? 1 : 0);
  }
  out += ']';
  answerJSON(ctx, out);
}

void UserServlet::get(ServiceContext &ctx) {
  std::int64_t id = requiredId(ctx.req);
  if (id != ctx.userid && !isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  yurn::Bit roles = access_.listAssignedRolesForUser(id);
  std::string out;
  {
    Users::ReadBorrow user = users_.getForRead(id);
    if (!user) REFUSE(Refusal::kNotFound, "%s", "User not found");
    // The stored password form stays on the server.
    yurn::Str::appendf(out, "{\"id\":%lld,\"uname\":", static_cast<long long>(user->id));
    appendText(out, user->uname);
    out += ",\"roles\":[";
    bool first = true;
    roles.map([&](std::uint64_t role) {
      yurn::Str::appendf(out, "%s%lld", first ? "" : ",", static_cast<long long>(role));
      first = false;
    });
    out += ']';
    appendMember(out, "fullname", user->fullname);
    appendMember(out, "image", user->image);
    appendMember(out, "title", user->title);
    appendMember(out, "email", user->email);
    appendMember(out, "phone", user->phone);
    appendMember(out, "mobile", user->mobile);
    appendMember(out, "imname", user->imname);
    appendMember(out, "imtype", user->imtype);
    out += '}';
  }
  answerJSON(ctx, out);
}

void UserServlet::avatar(ServiceContext &ctx) {
  std::int64_t id = requiredId(ctx.req);
  if (id != ctx.userid && !isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  std::string image;
  {
    Users::ReadBorrow user = users_.getForRead(id);
    if (!user) REFUSE(Refusal::kNotFound, "%s", "User not found");
    image = user->image.value_or("");
  }
  // A plain base name, read only as a regular file of the folder itself.
  std::optional<std::string> content;
  if (isImageName(image)) content = readPicture(uploads(), image, kMaxImageSize);
  if (!content) {
    Service::sendError(ctx, 404, "No avatar\n");
    return;
  }
  ctx.res.setContentType(contentTypeOf(image));
  ctx.res.getOutputStream()->write(content->data(), static_cast<std::int64_t>(content->size()));
}

void UserServlet::create(ServiceContext &ctx) {
  if (!isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  const std::string uname(formValue(ctx.req, kUname).value_or(""));
  if (users_.hasUnameIgnoringCase(uname))
    refuse("User Name already exists. Please choose another one");
  checkNewLoginName(users_, uname);
  checkLoginNameScripts(uname);
  // Read before the save, so that a role id that is no number stores nothing.
  const std::vector<std::int64_t> roles = roleIds(ctx.req);
  checkRolesExist(*ctx.connection, roles);
  auto user = std::make_unique<UserObject>();
  user->uname = uname;
  user->password = hashed(formValue(ctx.req, kPassword).value_or(""));
  setProfile(ctx.req, *user);
  std::int64_t id = users_.save(std::move(user));
  updateRoles(ctx, id, roles);
  users_.auditPassword(uname);
}

void UserServlet::checkOwnAdminRole(ServiceContext &ctx, std::int64_t userid,
                                    const std::vector<std::int64_t> &roles) {
  if (userid != ctx.userid || !isAdmin(ctx)) return;
  if (std::none_of(roles.begin(), roles.end(),
                   [&](std::int64_t role) { return access_.isAdminRole(role); }))
    refuse("You cannot remove yourself from the admin role");
}

void UserServlet::update(ServiceContext &ctx) {
  std::int64_t id = idParameter(ctx.req);
  if (id != ctx.userid && !isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  // Checked before anything is stored, so that a refused request changes
  // nothing.
  const std::vector<std::int64_t> roles = roleIds(ctx.req);
  checkOwnAdminRole(ctx, id, roles);
  // Roles are set by administrators only; the roles of others are ignored.
  if (isAdmin(ctx)) checkRolesExist(*ctx.connection, roles);
  const std::string uname(formValue(ctx.req, kUname).value_or(""));
  std::optional<std::string_view> password = formValue(ctx.req, kPassword);
  bool credentialsChanged = false;
  {
    Users::WriteBorrow user = users_.getForWrite(id);
    if (!user) REFUSE(Refusal::kNotFound, "%s", "User not found");
    // What a write that fails puts back: the form's answer says it was not
    // stored, and the cached user must not say otherwise.
    const UserObject unchanged = *user;
    if (uname != user->uname) {
      if (users_.hasUnameIgnoringCase(uname, id))
        refuse("User Name already exists. Please choose another one");
      checkNewLoginName(users_, uname, id);
      // Nor a look-alike of one's own name, which would read as the same
      // account in every list and mail; a change of case alone is a plain
      // change.
      if (!yurn::Str::equalIgnoringCase(uname, user->uname) &&
          LoginName::looksLikeAny(uname, {user->uname}))
        refuse(
            "uname: This name looks like the current login name but is another. Please keep it or "
            "choose one that differs plainly");
      checkLoginNameScripts(uname);
      credentialsChanged = true;
    }
    user->uname = uname;
    if (password && !password->empty()) {
      user->password = hashed(*password);
      credentialsChanged = true;
    }
    setProfile(ctx.req, *user);
    // Writes the row, re-keys a changed login name, makes the realm forget
    // changed credentials and gives the user back on every path.
    users_.update(user, &unchanged);
  }
  updateRoles(ctx, id, roles);
  if (!credentialsChanged) return;
  users_.auditPassword(uname);
  if (id == ctx.userid) Service::logout(ctx);
}

void UserServlet::updateRoles(ServiceContext &ctx, std::int64_t userid,
                              const std::vector<std::int64_t> &roles) {
  if (!isAdmin(ctx)) return;
  dunnel::Connection &con = *ctx.connection;
  con.beginTransaction(dunnel::Connection::OnFailure::UndoAll);
  try {
    con.execute(kDeleteRoles, userid);
    dunnel::PreparedStatement &insert = con.prepareStatement(kInsertRole);
    for (std::int64_t role : roles) {
      insert.setLLong(1, userid);
      insert.setLLong(2, role);
      insert.execute();
    }
    con.commit();
  } catch (...) {
    con.rollbackAfterFailure();
    throw;
  }
  observable_.notifyObservers(AccessManager::kRoleChangeTopic, &con);
}

void UserServlet::remove(ServiceContext &ctx) {
  if (!isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  const std::int64_t id = requiredId(ctx.req);
  // A user that is not there is the administrator's mistake, answered as
  // the other forms answer it; the text stays the model's.
  if (!users_.has(id)) REFUSE(Refusal::kNotFound, "%s", "User not found");
  // The user's role memberships go with the row (the schema cascades).
  users_.remove(id);
}

void UserServlet::upload(ServiceContext &ctx) {
  yurn::Part *image = ctx.req.getPart("uploadimage");
  if (!image) refuse("Uploading user image -- Missing upload image parameter");
  yurn::Part *idPart = ctx.req.getPart("id");
  std::int64_t idSize = 0;
  const char *idText = idPart ? idPart->getContent(&idSize) : nullptr;
  if (!idText || idSize == 0) refuse("Uploading user image -- Misssing id parameter");
  // Read up to a NUL, "7" and a NUL and anything would name user 7.
  const std::string_view idValue(idText, static_cast<std::size_t>(idSize));
  if (idValue.find('\0') != std::string_view::npos)
    REFUSE(Refusal::kInvalid, "%s", "id: A value cannot hold a NUL byte");
  std::int64_t id = formNumber("id", idValue);
  if (id != ctx.userid && !isAdmin(ctx)) REFUSE(Refusal::kNotAllowed, "%s", "Permission denied");
  if (!image->isaFile()) refuse("Uploading user image -- Invalid file type");
  if (!yurn::Str::containsIgnoringCase(image->getContentType(), "image/"))
    refuse("Uploading user image -- File content type not supported");
  if (image->getSize() > kMaxImageSize)
    REFUSE(Refusal::kInvalid, "Uploading user image -- Image too large (max %lld bytes)",
           static_cast<long long>(kMaxImageSize));
  std::int64_t size = 0;
  const char *content = image->getContent(&size);
  const Magic *magic =
      content ? magicOf(std::string_view(content, static_cast<std::size_t>(size))) : nullptr;
  if (!magic) refuse("Uploading user image -- Invalid image file");

  char random[yurn::Crypto::kIdSize];
  yurn::Crypto::random(random);
  const std::string name = std::string(random) + "." + magic->extension;
  const std::filesystem::path file = std::filesystem::absolute(uploads() / name);
  std::optional<std::string> replaced;
  {
    Users::WriteBorrow user = users_.getForWrite(id);
    if (!user) REFUSE(Refusal::kNotFound, "%s", "User not found");
    makePrivateDirectory(home_ / "docroot");
    makePrivateDirectory(uploads());
    writeNewFile(file, content, size);
    replaced = user->image;
    const UserObject unchanged = *user;
    user->image = name;
    try {
      users_.update(user, &unchanged);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      throw;
    }
  }
  if (replaced && isImageName(*replaced)) {
    std::error_code ignored;
    std::filesystem::remove(uploads() / *replaced, ignored);
  }
}

}  // namespace ostrane
