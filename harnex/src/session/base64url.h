// Base64url without padding (the URL- and filename-safe alphabet) for every
// byte string inside a JSON line, and the check for opaque input ids.
// Stateless; prints nothing.
#pragma once

#include <string>
#include <string_view>

#include "session/wrapper_error.h"

namespace harnex {

// Never fails. One pass, output allocated once at its final size.
std::string base64url_encode(std::string_view bytes);

// Errors: InvalidPersistentSessionCommand (kind 11) for a byte outside the
// alphabet (padding, '+', '/', white space included) or a length that leaves
// remainder 1 modulo 4. The unused low bits of the last character are
// ignored, not checked.
WrapperResult<std::string> base64url_decode(std::string_view text);

// True for 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_opaque_input_id(std::string_view text);

}  // namespace harnex
