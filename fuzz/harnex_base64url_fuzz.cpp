// base64url: decoding never crashes, accepts exactly the well-formed texts,
// and round-trips with encoding in both directions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/base64url.h"

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes encode, and decode back to themselves.
  const std::string encoded = harnex::base64url_encode(input);
  const auto back = harnex::base64url_decode(encoded);
  check(back.has_value() && *back == input);

  // The same bytes taken as text: accepted exactly when well formed.
  const bool well_formed =
      size % 4 != 1 && input.find_first_not_of(alphabet) == std::string_view::npos;
  const auto decoded = harnex::base64url_decode(input);
  check(decoded.has_value() == well_formed);
  if (!decoded) {
    check(decoded.error().kind() == harnex::WrapperErrorKind::InvalidPersistentSessionCommand);
    return 0;
  }
  check(decoded->size() == size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1));
  // Re-encoding gives the text back whenever its unused final bits are zero.
  const unsigned last = size == 0 ? 0u : static_cast<unsigned>(alphabet.find(input.back()));
  const bool canonical = size % 4 == 0 || (size % 4 == 2 && (last & 0xfu) == 0) ||
                         (size % 4 == 3 && (last & 0x3u) == 0);
  if (canonical) check(harnex::base64url_encode(*decoded) == input);
  return 0;
}
