// Finds the private mode sequences (CSI ? P1 ; P2 ... h or l) that libvterm
// 0.1.4 takes only in part: it applies the first parameter alone and knows
// no mode 47 (the alternate screen without clearing); the full reset; the
// sequences that restore a saved cursor; and the repeat (CSI Pn b), which
// the Screen carries out itself. Each such sequence is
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
  // The private mode sequence sets or resets mode 7 (autowrap), which the
  // Screen follows: without it, no wrap is ever pending.
  bool autowrap = false;
  // CSI Pn b, repeat the preceding character (no leader, no intermediate):
  // libvterm 0.1.4 repeats whatever it printed last, however long ago, and
  // loops for ever when it has printed nothing yet. A terminal like tmux
  // repeats only a printable ASCII character that came as text right
  // before the sequence, at most up to the end of the row. `repeat` is the
  // count (at least 1; 0 for any other sequence), `repeated` that
  // character, or 0 when something else came before.
  std::uint32_t repeat = 0;
  char repeated = 0;
  // CSI Pt ; Pb r, the scrolling margins (no leader, no intermediate):
  // libvterm 0.1.4 takes margins that leave no room (top at or below
  // bottom) as a reset to the whole screen and homes the cursor, where a
  // terminal like tmux (and xterm) ignores the sequence. The parameters as
  // given, 0 when empty; `bottom_given` when the bottom had digits.
  bool margins = false;
  std::uint32_t top_margin = 0;
  std::uint32_t bottom_margin = 0;
  bool bottom_given = false;
  // Margins with sub-parameters or a late leader, which tmux ignores and
  // libvterm 0.1.4 takes as plain ones (then keeps a top margin below the
  // last row after the screen shrank, and scrolls with a negative count).
  bool margins_odd = false;
  // CSI s and CSI u without parameters: save and restore the cursor, which
  // libvterm 0.1.4 takes as left and right margins and ignores; with
  // restores_cursor for CSI u.
  bool plain_save_restore = false;
  // ESC # 8, the alignment pattern: libvterm 0.1.4 leaves the cursor and
  // the margins where they were; tmux (and xterm) resets the margins and
  // homes the cursor.
  bool alignment = false;
  // CSI Pn A, B, E, F (cursor up, down, next and previous line) and L, M
  // (insert and delete lines), which libvterm 0.1.4 does not keep to the
  // scrolling margins as tmux does: the final byte (0 for none), and the
  // count (at least 1).
  char vertical = 0;
  std::uint32_t vertical_count = 0;

  // A backspace ('\b') in the text, CSI Pn D (cursor back), CSI K or
  // CSI 0 K (erase to the end of the line), CSI Pn @, P, X (insert, delete,
  // erase characters): with a wrap pending after the last column, tmux
  // takes the cursor as standing past that column (back by one lands on
  // the last column; the erases, insertions and deletions touch nothing),
  // where libvterm takes it as standing on it. The final byte (0 for
  // none), and the count (at least 1).
  char at_wrap = 0;
  std::uint32_t at_wrap_count = 0;

  // CSI C, H, f, G, `, d: cursor moves that end a pending wrap even where
  // they leave the cursor where it is (libvterm then reports no move).
  bool positions = false;

  // A control sequence with more parameters than libvterm 0.1.4 has room
  // for (it writes past its array of 16): `overlong` at the separator that
  // would overflow it, which the Screen hands over as CAN (cancelling the
  // sequence); then `drop` for the bytes of the rest of the sequence,
  // which the Screen drops (libvterm would have taken them as text).
  bool overlong = false;
  bool drop = false;

  // Whether the private mode sequence names `mode`.
  bool names_mode(std::uint32_t mode) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (parameters[i] == mode) return true;
    }
    return false;
  }

  // Whether next() reported a sequence, rather than the end of its bytes.
  bool found() const {
    return count > 0 || autowrap || full_reset || restores_cursor || repeat > 0 || margins || vertical != 0 ||
           plain_save_restore || alignment || at_wrap != 0 || positions || overlong || drop;
  }
};

class PrivateModeScanner {
 public:
  // Scans `bytes` from `from`; returns the index just past the final byte
  // of the next complete sequence that libvterm would take in part (filling
  // `out`), or bytes.size() when there is none in the rest of `bytes`. The
  // state carries over to the next call.
  std::size_t next(std::string_view bytes, std::size_t from, PrivateModeSequence& out);

 private:
  enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, CsiStart, Parameters, Csi, Ignore, Drop };
  // libvterm 0.1.4 keeps 16 parameters: the 16th separator would write
  // past them.
  static constexpr std::uint8_t max_separators = 16;
  std::uint8_t separators_ = 0;  // in the control sequence being scanned
  State state_ = State::Ground;
  PrivateModeSequence current_;
  bool digits_ = false;
  // Other control sequences (CSI without a leader): the first two
  // parameters (0 when empty), how many separators came, whether the second
  // had digits, whether an intermediate byte or anything else unusual came.
  std::array<std::uint32_t, 2> plain_{};
  std::size_t plain_count_ = 0;
  bool second_digits_ = false;
  bool intermediate_ = false;
  bool odd_ = false;
  // The last byte of text, when it was printable ASCII and nothing but
  // text followed it so far; and that byte as it stood when the sequence
  // being scanned began.
  char last_text_ = 0;
  char escape_intermediate_ = 0;  // the intermediate of ESC <i> <final>
  char before_sequence_ = 0;
};

}  // namespace term_screen
