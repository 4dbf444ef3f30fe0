// The user the process runs for: the home directory from $HOME when it is
// absolute, else from the user database.
#include "platform/linux/user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace sensor_helper {

namespace {

// Sets or clears HOME for the life of the object.
class HomeVariable {
 public:
  explicit HomeVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(CurrentUser, HomeFromTheVariableWhenAbsoluteElseFromTheUserDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  const std::string database = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/";
  struct Case {
    std::optional<std::string> variable;
    std::string home;
  };
  const Case cases[] = {
      {"/home/elsewhere", "/home/elsewhere"},
      {"/", "/"},
      {"relative/home", database},
      {"", database},
      {std::nullopt, database},
  };
  for (const auto& c : cases) {
    const HomeVariable home(c.variable);
    const platform::User user = host::currentUser();
    EXPECT_EQ(user.homeDirectory, c.home) << c.variable.value_or("(unset)");
    EXPECT_EQ(user.userID, ::getuid());
  }
}

}  // namespace

}  // namespace sensor_helper
