// The reason phrases of HTTP status codes.
#pragma once

#include <string>

namespace korvex {

// The standard reason phrase of an HTTP status code (taken as a 16-bit
// number), with this system's own phrases for a few codes; "***" for a code
// it does not know.
std::string reason_phrase(int status);

}  // namespace korvex
