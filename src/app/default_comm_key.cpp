/*
 * Holds the task page's starting communication key: the environment setting when it is set and not
 * empty, the built-in key otherwise.
 */
#include "app/default_comm_key.h"

#include <cstdlib>

namespace korvex {

std::string g_default_comm_key{kBuiltInCommKey};

std::string choose_default_comm_key(const char* value) {
  if (value == nullptr || *value == '\0') return std::string(kBuiltInCommKey);
  return value;
}

std::string read_default_comm_key_setting() { return choose_default_comm_key(std::getenv(kDefaultCommKeySetting)); }

}  // namespace korvex
