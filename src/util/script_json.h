// ScriptJson: one JSON value that is built member by member, read by path and
// written as compact JSON text. Request bodies (orders, algo orders, account
// set-up), the alert template and the DingTalk reply go through it.
//
// Paths are JavaScript member expressions relative to the value, whose name
// is "da": keys joined by '.', indexes in brackets ("data[0].ts", "errcode").
// A path that itself begins with "da" and names an existing member is taken
// as rooted at the value ("da.code"). Missing members are not created on the
// way: setting a.b when a does not exist changes nothing.
//
// The text written is exactly what the json2.js serializer writes: no white
// space, members in the order they were first set, strings escaped with the
// two-character escapes and lower-case \u00xx, numbers in JavaScript's
// shortest form ("1e+21", "1e-7"), non-finite numbers as null. Backslashes in
// text values are escaped like every other serializer does, so a value can
// never close its string early.
//
// Clones share the value; `parse` starts a fresh one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/script_json_text.h"

namespace korvex {

// Type codes of ScriptJson::get_type.
inline constexpr int kScriptJsonAbsent = 0;  // absent or null
inline constexpr int kScriptJsonBool = 1;
inline constexpr int kScriptJsonNumber = 2;
inline constexpr int kScriptJsonObject = 4;
inline constexpr int kScriptJsonArray = 5;
inline constexpr int kScriptJsonString = 6;
inline constexpr int kScriptJsonOther = 255;  // also a path under a missing parent

// Why a parse failed (all zero and empty after a successful parse).
struct ScriptJsonError {
  int32_t number = 0;
  std::string source;
  std::string description;
  std::string help_file;
  int32_t help_context = 0;
  std::string text;
  int32_t line = 0;
  int32_t column = 0;
};

class ScriptJson {
 public:
  ScriptJson();

  // Starts over with an empty object.
  bool script_json_init();
  // Drops the value; every later read gives its empty result until the next
  // init or parse.
  void script_json_release();
  // A second handle on the same value.
  ScriptJson clone() const { return *this; }

  // Strict JSON only. False (and a null value) for anything else, or for "null".
  bool parse(std::string_view text, ScriptJsonError* error = nullptr);
  bool clear();
  std::string to_text() const;

  // Sets the member to the text `value`, or with `is_json` to the JSON value
  // it holds (an empty one is "{}"; into an existing object it is merged).
  bool set_value(std::string_view path, std::string_view value, bool is_json = false);
  bool set_raw(std::string_view path, std::string_view json);
  // Rewrites `path` into its form rooted at the value ("x" -> "da.x"); true
  // when that member exists and is not null.
  bool qualify_path(std::string& path) const;
  bool exists(std::string_view path) const;
  int get_type(std::string_view path) const;
  // The member's string form (numbers as JavaScript writes them, objects as
  // "[object Object]", arrays joined by commas), or with `as_json` its JSON text.
  std::string get_text(std::string_view path, bool as_json = false) const;
  int get_member_names(std::vector<std::string>& names, std::string_view path = {}) const;
  int get_count(std::string_view path = {}) const;
  // An independent copy of the member.
  ScriptJson get_object(std::string_view path) const;
  // Appends (or puts first) a value to the member, which becomes an array
  // when it is not one.
  bool push(std::string_view value, std::string_view path, bool is_json = false, bool at_front = false);
  ScriptJson get_item_object(int index, std::string_view path) const;
  std::string get_item_text(int index, std::string_view path, bool as_json = false) const;
  bool set_item(int index, std::string_view path, std::string_view value, bool is_json = false);
  bool remove_item(int index, std::string_view path);
  bool remove(std::string_view path);
  // The member becomes the number as written in "%.13g".
  bool set_number(std::string_view path, double value);
  // A number, a numeric text, true (-1) or false (0); 0 for anything else.
  double get_number(std::string_view path) const;
  std::string get_json(std::string_view path) const;
  // Every string, number and boolean under the member (descending into
  // objects and arrays when `recursive`), in member order.
  int get_all_values(std::vector<std::string>& values, std::string_view path, bool recursive) const;

  const std::string& name() const { return name_; }

  struct State;

 private:
  std::string name_ = "da";
  std::shared_ptr<State> state_;
};

}  // namespace korvex
