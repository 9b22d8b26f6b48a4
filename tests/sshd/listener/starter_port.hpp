#pragma once
// SERVER_STARTER_PORT as a supervisor sets it, for the listener tests.

#include <stdlib.h>

#include <string>

namespace taskoro::testing {

// Sets or clears SERVER_STARTER_PORT for the lifetime of the object.
class StarterPort {
 public:
  explicit StarterPort(const char* value) {
    if (value != nullptr) {
      ::setenv("SERVER_STARTER_PORT", value, 1);
    } else {
      ::unsetenv("SERVER_STARTER_PORT");
    }
  }
  explicit StarterPort(const std::string& value) : StarterPort(value.c_str()) {}
  ~StarterPort() { ::unsetenv("SERVER_STARTER_PORT"); }
};

}  // namespace taskoro::testing
