// Named keys to the bytes a terminal sends for them, in the modes the
// program has switched on. Pure: no terminal, no library state.
//
// Vocabulary (names case-insensitive; a single printable ASCII character is
// typed as given): Enter Tab Backspace Escape Space Up Down Left Right Home
// End PageUp PageDown Insert Delete F1..F12, and the modifiers "Ctrl+",
// "Alt+", "Shift+" in any order and combination before a key
// ("Ctrl+C", "Alt+f", "Shift+Tab", "Ctrl+Left", "Ctrl+Alt+Delete").
//
// The bytes are those a terminal sends by default: Enter is CR, Backspace
// DEL (0x7f), Tab HT, Shift+Tab "ESC [ Z"; Ctrl+ a letter is its control
// byte whatever the letter's case (Ctrl+C is 0x03); Alt+ a key is ESC then
// the key's bytes; cursor keys are "ESC [ A" or, in application cursor
// keys mode, "ESC O A"; modified cursor, Home/End and function keys are
// "ESC [ 1 ; m X" (m = 1 + Shift 1 + Alt 2 + Ctrl 4) or "ESC [ n ; m ~".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "term_screen/screen.h"

namespace term_screen {

// The bytes of one key name, or nothing for an unknown name or a modifier
// that the key does not take (an empty name, "Ctrl+", "Meta+x", "Ctrl+Ctrl+a"
// is allowed only if documented in the implementation).
std::optional<std::string> encode_key(std::string_view name, const ScreenModes& modes);

}  // namespace term_screen
