#pragma once
// Rows of every kind that belongs to a user, role, rule, message or host,
// for the tests of what a deletion takes with it.

namespace dunnel::test {

inline constexpr const char *kDependentRows =
    "INSERT INTO users (id, uname) VALUES (100, 'u1'), (101, 'u2');"
    "INSERT INTO roles (id, role, description, admin, active, builtin) "
    "VALUES (110, 'r', NULL, 0, 1, 0);"
    "INSERT INTO rolerow (id, roleid) VALUES (111, 110), (112, 110);"
    "INSERT INTO rolerowhost VALUES (111, 200);"
    "INSERT INTO rolerowhostgroup VALUES (112, 201);"
    "INSERT INTO rolerowpermission VALUES (111, 2), (112, 4);"
    "INSERT INTO userroles VALUES (100, 110), (101, 110), (100, 4);"
    "INSERT INTO rule VALUES (120, 1, 1, 'rule', 1, 0);"
    "INSERT INTO rulerow VALUES (121, 120);"
    "INSERT INTO rulerowhost VALUES (121, 200);"
    "INSERT INTO rulerowhostgroup VALUES (121, 201);"
    "INSERT INTO rulerowservice VALUES (121, 300);"
    "INSERT INTO rulerowservicegroup VALUES (121, 301);"
    "INSERT INTO rulerowstate VALUES (121, 1);"
    "INSERT INTO rulerowevent VALUES (121, 4);"
    "INSERT INTO actionrow VALUES (122, 120, 0, 0, -1), (123, 120, 4, 0, 10);"
    "INSERT INTO actionrowtarget VALUES (122, '100'), (123, '/bin/true');"
    "INSERT INTO actionrowoption VALUES (123, 'environment', 'A=1');"
    "INSERT INTO actionqueue VALUES (122, 400, 1, 1), (123, 400, 1, 1);"
    "INSERT INTO message (id, type, body) VALUES (130, 0, 'b');"
    "INSERT INTO messagerecipients VALUES (130, 'a@example.com');"
    "INSERT INTO host (id, tavroid) VALUES (200, 't');"
    "INSERT INTO service (id, hostid) VALUES (140, 200);"
    "INSERT INTO event (id, hostid, serviceid, active) VALUES (141, 200, 140, 1);";

}  // namespace dunnel::test
