// The texts a script engine gives for a value, as ScriptJson writes them:
// json2.js's JSON text, JavaScript's String(value) and its Number-to-String.
#pragma once

#include <string>

namespace korvex {

struct JsonNodeRecord;

// JavaScript's Number-to-String form: shortest round trip, "1e+21", "1e-7", "-0" as "0".
std::string js_number_text(double value);

namespace script_text {

// A number node's value as a double.
double number_of(const JsonNodeRecord* n);
// Appends the value's JSON text as json2.js writes it: no white space,
// strings with the two-character escapes and lower-case \u00xx, non-finite
// numbers as null.
void stringify(const JsonNodeRecord* n, std::string& out);
// JavaScript's String(value); null inside an array joins as the empty text.
std::string string_form(const JsonNodeRecord* n);

}  // namespace script_text
}  // namespace korvex
