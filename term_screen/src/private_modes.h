// Finds the private mode sequences (CSI ? P1 ; P2 ... h or l) that libvterm
// 0.1.4 takes only in part: it applies the first parameter alone and knows
// no mode 47 (the alternate screen without clearing); the full reset; and
// the sequences that restore a saved cursor. Each such sequence is
// reported once complete, however the bytes were split across feeds, so the
// Screen can hand libvterm the rest one mode at a time. Allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace term_screen {

struct PrivateModeSequence {
  static constexpr std::size_t max_parameters = 16;
  std::array<std::uint32_t, max_parameters> parameters{};
  std::size_t count = 0;
  bool set = false;  // 'h'; else 'l'
  // ESC c, after which libvterm 0.1.4 resets every mode but keeps showing
  // the alternate screen.
  bool full_reset = false;
  // ESC 8, CSI u, CSI ? 1048 l or 1049 l: libvterm 0.1.4 puts the cursor
  // back where it was saved without keeping it on a screen made smaller
  // since, and then reads past its own arrays.
  bool restores_cursor = false;
};

class PrivateModeScanner {
 public:
  // Scans `bytes` from `from`; returns the index just past the final byte
  // of the next complete sequence that libvterm would take in part (filling
  // `out`), or bytes.size() when there is none in the rest of `bytes`. The
  // state carries over to the next call.
  std::size_t next(std::string_view bytes, std::size_t from, PrivateModeSequence& out);

 private:
  enum class State : std::uint8_t { Ground, Escape, CsiStart, Parameters, Ignore };
  State state_ = State::Ground;
  PrivateModeSequence current_;
  bool digits_ = false;
};

}  // namespace term_screen
