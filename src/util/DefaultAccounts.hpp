#pragma once
// The accounts that every new database holds (db/*.sql) and the passwords
// they are made with. The databases keep only the salted form of these
// passwords; the texts live here alone, as the setting that the password
// audit tries at the realm to tell an account that still has a default
// password, and that the first-run pages have the operator replace.

#include <string_view>

namespace ostrane {

struct DefaultAccount {
  std::string_view uname;
  std::string_view password;
};

// The administrator first, then the account of the agents.
inline constexpr DefaultAccount kDefaultAccounts[] = {
    {"admin", "plumtaver"},
    {"tavro", "quelp"},
};

}  // namespace ostrane
