// UTF-8 validity of platform strings (arguments and environment values are
// raw bytes). Stateless.
#pragma once

#include <string_view>

namespace harnex {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace harnex
