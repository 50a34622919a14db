// Takes the string sequences out of a program's output before it is
// recorded; everything else passes byte for byte. Pure, O(1) memory.
//
// A string sequence is ESC followed by `]` (OSC), `P` (DCS), `X` (SOS),
// `^` (PM) or `_` (APC), up to its terminator. All five kinds go, whatever
// their number: they carry window and icon titles (OSC 0, 1, 2), the
// working directory and host (OSC 7, and OSC 1337's CurrentDir and
// RemoteHost), the clipboard (OSC 52), shell-integration marks with command
// lines (OSC 133, 633), hyperlinks whose targets name hosts and paths (OSC
// 8), notifications (OSC 9, 777), palette changes (OSC 4, 10-19, 104-119),
// and through DCS pass-through to an outer terminal any of these again. None
// of them puts a character on the text screen, so the screen a recording
// replays shows the same text; what a recording loses is inline images and
// palette changes, which a player need not reproduce.
//
// A string ends where a terminal ends it: at ST (ESC \), at BEL for OSC
// only, or when CAN, SUB or an ESC that does not begin ST breaks it off (the
// CAN or SUB is kept; the ESC starts the next sequence). Every byte inside,
// controls included, is taken out. Each string taken out leaves a bare ST
// in its place, which a terminal ignores: it ends an escape or control
// sequence that the string's ESC broke off, exactly as that ESC did, so the
// bytes around a string never join into a new sequence. An ESC followed by
// ESC does nothing in a terminal and is dropped for the same reason.
//
// State is kept across chunks (an ESC at the end of one chunk waits for the
// next byte), and a string never ends is never held: its bytes are dropped
// as they come, so memory stays a few bytes for any input. 8-bit C1 bytes
// are not controls in a UTF-8 terminal and pass as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace recorder {

class OutputRedactor {
 public:
  // Appends the redacted form of `bytes` to `out`.
  void filter(std::string_view bytes, std::string& out);
  // Appends what a held ESC stands for at the end of the recording.
  void finish(std::string& out);

 private:
  enum class State : std::uint8_t { Ground, Escape, Osc, String, StringEscape };
  State state_ = State::Ground;
};

}  // namespace recorder
