// An environment variable set for a scope: at its end the variable has again what it had, or
// is unset again.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace aerotile::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    Set(name, value.c_str());
  }
  ~ScopedEnv() { Set(name_, before_ ? before_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Null unsets.
  static void Set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
  }

  const char* name_;
  std::optional<std::string> before_;
};

}  // namespace aerotile::test
