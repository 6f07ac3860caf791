/*
 * Keeps a JSON document as a tree of JsonNodeRecord nodes owned by a shared State, and lets
 * scripts read and write it by path. Each public call first qualifies its path against name_ with
 * qualify(), which turns it into Steps. script_path::evaluate then walks those Steps from the
 * root. Writes end in assign, put_member or array_put, which take ownership of freshly parsed or
 * created nodes. Reads go through find, item_of and text_of. After script_json_release every call
 * reports failure or an empty result until script_json_init or parse builds a new State.
 */
#include "util/script_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "util/json_node.h"
#include "util/json_parser.h"
#include "util/script_json_path.h"
#include "util/script_json_text.h"
#include "util/text_codec.h"

namespace korvex {

namespace {

// Lets a unique_ptr own a node that is not yet in a tree; once a node is released into a parent,
// the tree owns it.
struct NodeDeleter {
  void operator()(JsonNodeRecord* n) const { node_free(n); }
};
using NodePtr = std::unique_ptr<JsonNodeRecord, NodeDeleter>;

// Deeper values are refused at parse time (a script engine runs out of stack
// there too), which keeps every walk below safely recursive.
constexpr int kMaxDepth = 512;
// A write far past the end of an array would pad it with that many nulls.
constexpr int kMaxArrayPadding = 100000;

using script_path::array_index_of;
using script_path::evaluate;
using script_path::Found;
using script_path::member_of;
using script_path::object_key_of;
using script_path::Outcome;
using script_path::parse_steps;
using script_path::Step;
using script_text::number_of;
using script_text::string_form;
using script_text::stringify;

// Uses an explicit stack, so measuring a very deep tree does not itself recurse. It stops at the
// first node past kMaxDepth, so the result then only shows that the limit was exceeded. A scalar
// has depth 1, and [[1]] has depth 3.
int depth_of(const JsonNodeRecord* node) {
  int max_depth = 0;
  std::vector<std::pair<const JsonNodeRecord*, int>> work{{node, 1}};
  while (!work.empty()) {
    auto [n, d] = work.back();
    work.pop_back();
    max_depth = std::max(max_depth, d);
    if (d > kMaxDepth) break;
    for (const JsonNodeRecord* c : n->items) work.emplace_back(c, d + 1);
  }
  return max_depth;
}

// A strict JSON text made into a detached tree; null when it is not JSON.
NodePtr parse_value(std::string_view text, int32_t* code = nullptr, int32_t* position = nullptr) {
  NodePtr node(node_alloc());
  // The parser takes UTF-16, so the script's UTF-8 text is converted first.
  int32_t rc = parse_json_strict(node.get(), utf8_to_utf16(text), position);
  // A well-formed text nested deeper than kMaxDepth is reported as a structure error, so callers
  // treat it as not JSON.
  if (rc == JSON_OK && depth_of(node.get()) > kMaxDepth) rc = JSON_ERR_STRUCTURE;
  if (code) *code = rc;
  if (rc != JSON_OK) return nullptr;
  return node;
}

// A text converted to a number as a COM variant conversion does: blanks
// around a decimal number are allowed, anything else gives 0.
double text_to_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Only spaces and tabs are trimmed. One sign is taken here, so "+-3" fails the digit check below
  // and gives 0, while " -3.5\t" gives -3.5.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Requiring a digit or '.' first rejects "inf", "nan" and "e5".
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) return 0;
  double value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole rest must be consumed, so "12abc" gives 0 rather than 12.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return negative ? -value : value;
}

// Visits only the children of `n`, in stored order. Nulls are skipped, and containers are
// descended only when `recursive`.
void collect_values(const JsonNodeRecord* n, bool recursive, std::vector<std::string>& out) {
  for (const JsonNodeRecord* c : n->items) {
    switch (c->type) {
      case JSON_TYPE_OBJECT:
      case JSON_TYPE_ARRAY:
        if (recursive) collect_values(c, recursive, out);
        break;
      case JSON_TYPE_STRING:
      case JSON_TYPE_BOOL:
      case JSON_TYPE_INT64:
      case JSON_TYPE_DOUBLE:
        out.push_back(string_form(c));
        break;
      default:
        break;
    }
  }
}

// Sets items[idx] of an array, padding with nulls as a script array grows.
bool array_put(JsonNodeRecord* array, int idx, NodePtr node) {
  // Refuses an index more than kMaxArrayPadding past the end. With 3 items and idx 5, two blank
  // nodes are appended as items 3 and 4, and the value is pushed at 5.
  if (idx < 0 || static_cast<std::size_t>(idx) > array->items.size() + kMaxArrayPadding) return false;
  const auto at = static_cast<std::size_t>(idx);
  while (array->items.size() < at) array_append_item(array, node_alloc());
  node->parent = array;
  // Array items carry no key, even if the node was taken from an object.
  node->key.clear();
  if (at == array->items.size()) {
    array->items.push_back(node.release());
  } else {
    // An existing item is replaced in place and freed once the array holds the new node.
    JsonNodeRecord* old = array->items[at];
    array->items[at] = node.release();
    old->parent = nullptr;
    node_free(old);
  }
  return true;
}

// Stores `node` as member `step` of `parent`.
bool put_member(JsonNodeRecord* parent, const Step& step, NodePtr node) {
  if (parent->type == JSON_TYPE_OBJECT) {
    JsonNodeRecord* old = nullptr;
    // `old` receives any member the key already had. It is freed only after ownership of the new
    // node has passed to the object.
    if (object_put_member(parent, object_key_of(step), node.get(), &old) < 0) return false;
    node.release();
    node_free(old);
    return true;
  }
  // Array writes go through array_put, so a write past the end pads with nulls.
  if (parent->type == JSON_TYPE_ARRAY) return array_put(parent, array_index_of(step), std::move(node));
  return false;  // members of a text, number or boolean are not kept
}

// Merges `source` into `target` member by member: texts, booleans, numbers
// and missing members are replaced, objects merged, arrays appended to.
void extend(JsonNodeRecord* target, const JsonNodeRecord* source) {
  // An array target only takes items appended from an array source; any other source leaves it
  // unchanged.
  if (target->type == JSON_TYPE_ARRAY) {
    if (source->type == JSON_TYPE_ARRAY)
      for (const JsonNodeRecord* c : source->items) array_append_item(target, node_deep_copy(c));
    return;
  }
  // A scalar source has no members to merge, so an object target stays as it is.
  if (source->type != JSON_TYPE_OBJECT && source->type != JSON_TYPE_ARRAY) return;
  for (std::size_t i = 0; i < source->items.size(); ++i) {
    const JsonNodeRecord* sv = source->items[i];
    Step step;
    if (source->type == JSON_TYPE_OBJECT) {
      step.key = sv->key;
    } else {
      step.is_index = true;
      step.index = static_cast<int>(i);
    }
    JsonNodeRecord* tv = member_of(target, step);
    // Containers present on both sides recurse, and everything else is overwritten with a copy.
    // For example, {"a":{"x":1},"l":[1],"b":2} extended with {"a":{"y":3},"l":[2],"b":[4]} becomes
    // {"a":{"x":1,"y":3},"l":[1,2],"b":[4]}.
    if (tv && (tv->type == JSON_TYPE_OBJECT || tv->type == JSON_TYPE_ARRAY))
      extend(tv, sv);
    else
      put_member(target, step, NodePtr(node_deep_copy(sv)));
  }
}

// Adjacent separators yield an empty item, but a trailing separator adds none and empty text
// yields no items. "a|b|" split at "|" gives {"a","b"}.
std::vector<std::string> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t hit = text.find(separator, pos);
    if (hit == std::string_view::npos) hit = text.size();
    items.emplace_back(text.substr(pos, hit - pos));
    pos = hit + separator.size();
  }
  return items;
}

}  // namespace

// The tree root, held by ScriptJson through a shared_ptr that release resets.
struct ScriptJson::State {
  NodePtr root;
};

namespace {

// The path as the script should see it, with its parsed steps; steps are unset when the path does
// not parse.
struct Qualified {
  std::string text;
  std::optional<std::vector<Step>> steps;
};

// A path that starts with name_ followed by end, '.' or '[' counts as absolute only if it already
// resolves in the tree. Otherwise name_ is prepended. With name "obj", "a.b" becomes "obj.a.b"
// with steps ".a.b", and "[0]" becomes "obj[0]". A not-yet-existing "obj.x" is read as
// "obj.obj.x".
Qualified qualify(const std::string& name, JsonNodeRecord* root, std::string_view path) {
  if (path.substr(0, name.size()) == name) {
    std::string_view rest = path.substr(name.size());
    if (rest.empty() || rest.front() == '.' || rest.front() == '[') {
      auto steps = parse_steps(rest);
      if (steps && evaluate(root, *steps, steps->size()).present()) return {std::string(path), std::move(steps)};
    }
  }
  // An empty path means the root itself, with no steps.
  if (path.empty()) return {name, std::vector<Step>{}};
  if (path.front() == '[') return {name + std::string(path), parse_steps(path)};
  return {name + "." + std::string(path), parse_steps("." + std::string(path))};
}

}  // namespace

ScriptJson::ScriptJson() { script_json_init(); }

// Replaces any previous State with a fresh one whose root is an empty object.
bool ScriptJson::script_json_init() {
  state_ = std::make_shared<State>();
  state_->root.reset(node_new_object());
  return true;
}

void ScriptJson::script_json_release() { state_.reset(); }

// Resets before parsing, so a failed parse does not leave the old tree behind. Both invalid text
// and the literal null return false, because the root is then a null node.
bool ScriptJson::parse(std::string_view text, ScriptJsonError* error) {
  script_json_init();
  int32_t code = JSON_OK, position = 0;
  NodePtr value = parse_value(text, &code, &position);
  if (error) {
    *error = ScriptJsonError{};
    if (!value) {
      error->number = code;
      error->source = "JSON.parse";
      error->description = "Syntax error";
      error->text = std::string(text.substr(0, 200));
      error->line = 1;
      error->column = position + 1;
    }
  }
  state_->root = value ? std::move(value) : NodePtr(node_alloc());
  return state_->root->type != JSON_TYPE_NULL;
}

// Fails only when the State has been released.
bool ScriptJson::clear() {
  if (!state_) return false;
  state_->root.reset(node_new_object());
  return true;
}

std::string ScriptJson::to_text() const {
  if (!state_) return {};
  std::string out;
  stringify(state_->root.get(), out);
  return out;
}

namespace {

// Puts `node` at the qualified place; the value itself when the path is the root.
bool assign(ScriptJson::State& state, const std::vector<Step>& steps, NodePtr node) {
  // An empty step list replaces the whole tree. Otherwise the parent must already exist, because
  // no intermediate members are created: "a.b" fails while "a" is missing.
  if (steps.empty()) {
    state.root = std::move(node);
    return true;
  }
  // Evaluating one step fewer than the path yields the parent that will hold the last step.
  Found parent = evaluate(state.root.get(), steps, steps.size() - 1);
  if (!parent.present()) return false;
  return put_member(parent.node, steps.back(), std::move(node));
}

}  // namespace

bool ScriptJson::set_value(std::string_view path, std::string_view value, bool is_json) {
  if (!state_) return false;
  Qualified q = qualify(name_, state_->root.get(), path);
  if (!q.steps) return false;
  // A plain value is always stored as a string, even when it looks like a number.
  if (!is_json) return assign(*state_, *q.steps, NodePtr(node_new_string(utf8_to_utf16(value))));
  // Empty JSON means an empty object. Merged into an existing object or array, that changes
  // nothing but still returns true.
  NodePtr parsed = parse_value(value.empty() ? std::string_view("{}") : value);
  if (!parsed) return false;
  Found current = evaluate(state_->root.get(), *q.steps, q.steps->size());
  // An existing object or array is merged into rather than replaced: {"x":1} set with {"y":2}
  // becomes {"x":1,"y":2}.
  if (current.outcome == Outcome::value &&
      (current.node->type == JSON_TYPE_OBJECT || current.node->type == JSON_TYPE_ARRAY)) {
    extend(current.node, parsed.get());
    return true;
  }
  return assign(*state_, *q.steps, std::move(parsed));
}

// Unlike set_value, always replaces the value at the path and never merges.
bool ScriptJson::set_raw(std::string_view path, std::string_view json) {
  if (!state_) return false;
  Qualified q = qualify(name_, state_->root.get(), path);
  if (!q.steps) return false;
  NodePtr parsed = parse_value(json);
  if (!parsed) return false;
  return assign(*state_, *q.steps, std::move(parsed));
}

bool ScriptJson::qualify_path(std::string& path) const {
  if (!state_) return false;
  Qualified q = qualify(name_, state_->root.get(), path);
  // The qualified text is written back even when the method returns false.
  path = q.text;
  return q.steps && evaluate(state_->root.get(), *q.steps, q.steps->size()).present();
}

bool ScriptJson::exists(std::string_view path) const {
  std::string p(path);
  return qualify_path(p);
}

int ScriptJson::get_type(std::string_view path) const {
  if (!state_) return kScriptJsonOther;
  Qualified q = qualify(name_, state_->root.get(), path);
  if (!q.steps) return kScriptJsonOther;
  Found f = evaluate(state_->root.get(), *q.steps, q.steps->size());
  if (f.outcome == Outcome::error) return kScriptJsonOther;
  if (f.outcome == Outcome::undefined) return kScriptJsonAbsent;
  switch (f.node->type) {
    // A null value reads as absent, exactly like a missing member.
    case JSON_TYPE_NULL: return kScriptJsonAbsent;
    case JSON_TYPE_BOOL: return kScriptJsonBool;
    case JSON_TYPE_INT64:
    case JSON_TYPE_DOUBLE: return kScriptJsonNumber;
    case JSON_TYPE_OBJECT: return kScriptJsonObject;
    case JSON_TYPE_ARRAY: return kScriptJsonArray;
    case JSON_TYPE_STRING: return kScriptJsonString;
    default: return kScriptJsonOther;
  }
}

namespace {

// Shared lookup for the read calls: qualifies `path`, then evaluates every step.
Found find(const std::shared_ptr<ScriptJson::State>& state, const std::string& name, std::string_view path) {
  if (!state) return {};
  Qualified q = qualify(name, state->root.get(), path);
  if (!q.steps) return {};
  return evaluate(state->root.get(), *q.steps, q.steps->size());
}

std::string text_of(const Found& f, bool as_json) {
  if (f.outcome != Outcome::value) return {};
  if (as_json) {
    std::string out;
    stringify(f.node, out);
    return out;
  }
  return string_form(f.node);
}

Found item_of(const Found& container, int index) {
  if (container.outcome != Outcome::value) return {};
  // A null container has no items; a negative index reads as undefined.
  if (container.node->type == JSON_TYPE_NULL) return {};
  Step step;
  step.is_index = true;
  step.index = index;
  JsonNodeRecord* n = index >= 0 ? member_of(container.node, step) : nullptr;
  return n ? Found{Outcome::value, n} : Found{Outcome::undefined, nullptr};
}

// The copy is rebuilt from the value's JSON text, so it shares no nodes with this tree.
ScriptJson copy_of(const Found& f) {
  ScriptJson copy;
  // Missing members copy as a value that failed to parse: null.
  copy.set_raw("", "null");
  // Overwrites the null root only when the path held a value.
  if (f.outcome == Outcome::value) copy.set_raw("", text_of(f, true));
  return copy;
}

}  // namespace

std::string ScriptJson::get_text(std::string_view path, bool as_json) const {
  return text_of(find(state_, name_, path), as_json);
}

int ScriptJson::get_member_names(std::vector<std::string>& names, std::string_view path) const {
  names.clear();
  Found f = find(state_, name_, path);
  if (f.outcome != Outcome::value) return 0;
  if (f.node->type == JSON_TYPE_OBJECT) {
    // Object keys come back in stored order, converted to UTF-8. Arrays give "0" to "n-1", and
    // scalars give no names.
    for (const JsonNodeRecord* c : f.node->items) names.push_back(utf16_to_utf8(c->key));
  } else if (f.node->type == JSON_TYPE_ARRAY) {
    for (std::size_t i = 0; i < f.node->items.size(); ++i) names.push_back(std::to_string(i));
  }
  return static_cast<int>(names.size());
}

int ScriptJson::get_count(std::string_view path) const {
  Found f = find(state_, name_, path);
  // Only arrays are counted; an object gives 0.
  if (f.outcome != Outcome::value || f.node->type != JSON_TYPE_ARRAY) return 0;
  return static_cast<int>(f.node->items.size());
}

ScriptJson ScriptJson::get_object(std::string_view path) const { return copy_of(find(state_, name_, path)); }

bool ScriptJson::push(std::string_view value, std::string_view path, bool is_json, bool at_front) {
  if (!state_) return false;
  Qualified q = qualify(name_, state_->root.get(), path);
  if (!q.steps) return false;
  // The item is built before anything changes, so invalid JSON leaves the tree untouched.
  NodePtr item = is_json ? parse_value(value) : NodePtr(node_new_string(utf8_to_utf16(value)));
  if (!item) return false;
  Found f = evaluate(state_->root.get(), *q.steps, q.steps->size());
  // A missing value, or any non-array at the path, including an object or a string, is replaced by
  // a new empty array.
  if (f.outcome != Outcome::value || f.node->type != JSON_TYPE_ARRAY) {
    if (!assign(*state_, *q.steps, NodePtr(node_new_array()))) return false;
    // Looked up again because assign just replaced the node.
    f = evaluate(state_->root.get(), *q.steps, q.steps->size());
    if (f.outcome != Outcome::value) return false;
  }
  if (!at_front) return array_append_item(f.node, item.release());
  // Front insertion bypasses array_append_item, so the parent link is set here.
  item->parent = f.node;
  f.node->items.insert(f.node->items.begin(), item.release());
  return true;
}

ScriptJson ScriptJson::get_item_object(int index, std::string_view path) const {
  return copy_of(item_of(find(state_, name_, path), index));
}

std::string ScriptJson::get_item_text(int index, std::string_view path, bool as_json) const {
  return text_of(item_of(find(state_, name_, path), index), as_json);
}

bool ScriptJson::set_item(int index, std::string_view path, std::string_view value, bool is_json) {
  Found f = find(state_, name_, path);
  // The container must exist and the index must be non-negative. Writes past the end of an array
  // pad with nulls, as in array_put.
  if (!f.present() || index < 0) return false;
  NodePtr item = is_json ? parse_value(value) : NodePtr(node_new_string(utf8_to_utf16(value)));
  if (!item) return false;
  Step step;
  step.is_index = true;
  step.index = index;
  return put_member(f.node, step, std::move(item));
}

bool ScriptJson::remove_item(int index, std::string_view path) {
  Found f = find(state_, name_, path);
  if (!f.present() || f.node->type != JSON_TYPE_ARRAY) return false;
  // Whether the index is in range is left to array_remove_item.
  return array_remove_item(f.node, index);
}

bool ScriptJson::remove(std::string_view path) {
  if (!state_) return false;
  Qualified q = qualify(name_, state_->root.get(), path);
  // The root itself cannot be removed.
  if (!q.steps || q.steps->empty()) return false;
  Found parent = evaluate(state_->root.get(), *q.steps, q.steps->size() - 1);
  if (!parent.present()) return false;
  const Step& last = q.steps->back();
  if (parent.node->type == JSON_TYPE_OBJECT) {
    object_remove_member(parent.node, object_key_of(last));
  } else if (parent.node->type == JSON_TYPE_ARRAY) {
    // Deleting an array element leaves a hole, which is written as null.
    JsonNodeRecord* item = member_of(parent.node, last);
    // The array keeps its length: removing [1] from [1,2,3] gives [1,null,3]. The method returns
    // true even when nothing was there or the parent is a scalar.
    if (item) node_set_null(item);
  }
  return true;
}

bool ScriptJson::set_number(std::string_view path, double value) {
  if (!state_ || !std::isfinite(value)) return false;
  Qualified q = qualify(name_, state_->root.get(), path);
  if (!q.steps) return false;
  // The number travels as its "%.13g" text, as it always has.
  const double rounded = json_text_to_double(json_number_text(value));
  return assign(*state_, *q.steps, NodePtr(node_new_double(rounded)));
}

double ScriptJson::get_number(std::string_view path) const {
  Found f = find(state_, name_, path);
  if (f.outcome != Outcome::value) return 0;
  switch (f.node->type) {
    case JSON_TYPE_INT64:
    case JSON_TYPE_DOUBLE: return number_of(f.node);
    // true reads as -1, as a script boolean does.
    case JSON_TYPE_BOOL: return f.node->value.i ? -1 : 0;
    // Strings are converted by text_to_number; null and containers give 0.
    case JSON_TYPE_STRING: return text_to_number(utf16_to_utf8(f.node->text));
    default: return 0;
  }
}

std::string ScriptJson::get_json(std::string_view path) const { return get_text(path, true); }

int ScriptJson::get_all_values(std::vector<std::string>& values, std::string_view path, bool recursive) const {
  values.clear();
  Found f = find(state_, name_, path);
  if (f.outcome != Outcome::value) return 0;
  std::vector<std::string> found;
  collect_values(f.node, recursive, found);
  // The values come out of the script engine joined by this separator.
  static constexpr std::string_view kSeparator = "[2020年7月20日20时0分0秒]";
  std::string joined;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) joined += kSeparator;
    joined += found[i];
  }
  // Splitting the joined text means a value containing the separator becomes several items, and a
  // trailing empty value is lost: {"a",""} comes back as {"a"}, with a count of 1.
  values = split_at(joined, kSeparator);
  return static_cast<int>(values.size());
}

}  // namespace korvex
