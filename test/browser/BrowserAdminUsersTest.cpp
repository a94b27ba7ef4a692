// The users pages as an administrator meets them. The test makes a home
// with scripts/make-home.sh, runs the built ostrane program in the
// foreground on a free loopback port with the first run over, and has
// admin_users.py drive a headless chromium: sign in, open the users list,
// add a user with a picture chosen in the form, and answer a delete's
// question with Keep. The test compares what the browser showed with what
// the server stored; the screenshots stay under the build tree
// (OSTRANE_SCREENSHOTS) for a person to look at.

#include <map>
#include <string>

#include "BrowserSupport.hpp"

namespace {

using namespace ostrane::browser;
using namespace yurn::test;

class BrowserAdminUsersTest : public BrowserTest {};

TEST_F(BrowserAdminUsersTest, AnAdministratorAddsAUserWithAPictureAndTheListShowsIt) {
  sql("UPDATE ostrane SET welcome=0;");
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::map<std::string, std::string> report;
  ASSERT_NO_FATAL_FAILURE(
      report = drive("admin_users.py", {"--new-user", "dana", "--full-name", "Dana Lindqvist",
                                        "--new-password", "dana's new secret"}));

  // The seeded accounts before; the form refuses to save empty.
  EXPECT_TRUE(contains(report["list-text"], "Administrator")) << said_;
  EXPECT_TRUE(contains(report["list-text"], "Tavro agent")) << said_;
  EXPECT_TRUE(contains(report["form-errors"], "Give a login name.")) << said_;
  EXPECT_TRUE(contains(report["form-errors"], "Choose a password.")) << said_;

  // The new account, stored with a salted password and a picture under a
  // name of the server's, which the list shows.
  EXPECT_TRUE(contains(report["rows"], "Dana Lindqvist")) << said_;
  EXPECT_TRUE(contains(report["rows"], "dana@example.com")) << said_;
  EXPECT_TRUE(contains(report["message"], "The account dana was saved.")) << said_;
  EXPECT_EQ(report["delete-question"], "Delete the account dana?") << said_;
  EXPECT_EQ(report["kept"], "True") << said_;
  const std::string id = sql("SELECT id FROM users WHERE uname='dana';");
  ASSERT_FALSE(id.empty()) << said_;
  EXPECT_EQ(report["avatar-src"], "/admin/users/avatar?id=" + id) << said_;
  EXPECT_EQ(report["avatar-size"], "48x48") << said_;
  EXPECT_EQ(sql("SELECT substr(password, 1, 1) FROM users WHERE uname='dana';"), "#");
  const std::string image = sql("SELECT image FROM users WHERE uname='dana';");
  ASSERT_TRUE(endsWith(image, ".png")) << image;
  EXPECT_NE(image, "picture.png");
  EXPECT_EQ(fileContents(home_ + "/docroot/uploads/" + image),
            fileContents(report["picture-file"]));
}

}  // namespace
