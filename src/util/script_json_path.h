// The paths of ScriptJson: JavaScript member expressions (".a.b[0]['c']")
// and their walk over a value as a script engine reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_node.h"

namespace korvex::script_path {

struct Step {
  bool is_index = false;
  int index = 0;
  std::u16string key;
};

// ".a.b[0]['c']" relative to a value; nullopt for what is no member expression.
std::optional<std::vector<Step>> parse_steps(std::string_view rest);
// The index a key names on an array ("3"), or -1.
int array_index_of(const Step& step);
// The member name a step names on an object (an index as its digits).
std::u16string object_key_of(const Step& step);
// The member or item the step names, or null.
JsonNodeRecord* member_of(JsonNodeRecord* node, const Step& step);

enum class Outcome { value, undefined, error };
struct Found {
  Outcome outcome = Outcome::error;
  JsonNodeRecord* node = nullptr;
  bool present() const { return outcome == Outcome::value && node->type != JSON_TYPE_NULL; }
};

// Walks the first `count` steps as the script engine would: reading a member
// of null or of a missing member is an error, a missing last member undefined.
Found evaluate(JsonNodeRecord* root, const std::vector<Step>& steps, std::size_t count);

}  // namespace korvex::script_path
