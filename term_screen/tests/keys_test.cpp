// Key names to bytes: a table of what xterm sends by default, and the
// xterm-256color terminfo entry (which programs read) as a second source.
#include "term_screen/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using term_screen::encode_key;
using term_screen::ScreenModes;

// Modes with only application cursor keys on, as a program sets them with its smkx; the table and
// the terminfo comparison both encode under it.
ScreenModes application_cursor_keys() {
  ScreenModes m;
  m.application_cursor_keys = true;
  return m;
}

TEST(EncodeKey, TableOfNamesAndModes) {
  struct Case {
    std::string name;
    std::string bytes;
    bool application = false;
  };
  // Each case is encoded under default modes, or with application cursor keys when its third field
  // is true. Only unmodified arrows, Home and End change to the ESC O form there; modified keys
  // such as Ctrl+Left keep the CSI form, and F1 to F4 use ESC O in both.
  const std::vector<Case> cases = {
      {"a", "a"},
      {"A", "A"},
      {"+", "+"},
      {" ", " "},
      {"~", "~"},
      {"Space", " "},
      {"sPaCe", " "},
      {"Enter", "\r"},
      {"enter", "\r"},
      {"Tab", "\t"},
      {"Shift+Tab", "\x1b[Z"},
      {"Backspace", "\x7f"},
      {"Ctrl+Backspace", "\x08"},
      {"Alt+Backspace", "\x1b\x7f"},
      {"Escape", "\x1b"},
      {"Alt+Escape", "\x1b\x1b"},
      {"Ctrl+C", "\x03"},
      {"Ctrl+c", "\x03"},
      {"ctrl+shift+c", "\x03"},
      {"Ctrl+A", "\x01"},
      {"Ctrl+Z", "\x1a"},
      {"Ctrl+Space", std::string(1, '\0')},
      {"Ctrl+@", std::string(1, '\0')},
      {"Ctrl+2", std::string(1, '\0')},
      {"Ctrl+[", "\x1b"},
      {"Ctrl+\\", "\x1c"},
      {"Ctrl+]", "\x1d"},
      {"Ctrl+^", "\x1e"},
      {"Ctrl+_", "\x1f"},
      {"Ctrl+/", "\x1f"},
      {"Ctrl+?", "\x7f"},
      {"Ctrl+8", "\x7f"},
      {"Alt+f", "\x1b" "f"},
      {"Alt+F", "\x1b" "F"},
      {"Alt+Shift+f", "\x1b" "F"},
      {"Shift+a", "A"},
      {"Ctrl+Alt+c", "\x1b\x03"},
      {"Alt+Enter", "\x1b\r"},
      {"Alt+Space", "\x1b "},
      {"Up", "\x1b[A"},
      {"Down", "\x1b[B"},
      {"Right", "\x1b[C"},
      {"Left", "\x1b[D"},
      {"Home", "\x1b[H"},
      {"End", "\x1b[F"},
      {"Up", "\x1bOA", true},
      {"Left", "\x1bOD", true},
      {"Home", "\x1bOH", true},
      {"End", "\x1bOF", true},
      {"Ctrl+Left", "\x1b[1;5D"},
      {"Ctrl+Left", "\x1b[1;5D", true},
      {"Shift+Up", "\x1b[1;2A"},
      {"Alt+Right", "\x1b[1;3C"},
      {"Ctrl+Alt+Shift+Down", "\x1b[1;8B"},
      {"Shift+Home", "\x1b[1;2H"},
      {"Ctrl+End", "\x1b[1;5F", true},
      {"Insert", "\x1b[2~"},
      {"Delete", "\x1b[3~"},
      {"Delete", "\x1b[3~", true},
      {"PageUp", "\x1b[5~"},
      {"PageDown", "\x1b[6~"},
      {"Ctrl+Alt+Delete", "\x1b[3;7~"},
      {"Shift+PageUp", "\x1b[5;2~"},
      {"F1", "\x1bOP"},
      {"f2", "\x1bOQ"},
      {"F3", "\x1bOR"},
      {"F4", "\x1bOS"},
      {"F4", "\x1bOS", true},
      {"Shift+F1", "\x1b[1;2P"},
      {"Ctrl+F4", "\x1b[1;5S"},
      {"F5", "\x1b[15~"},
      {"F6", "\x1b[17~"},
      {"F7", "\x1b[18~"},
      {"F8", "\x1b[19~"},
      {"F9", "\x1b[20~"},
      {"F10", "\x1b[21~"},
      {"F11", "\x1b[23~"},
      {"F12", "\x1b[24~"},
      {"Alt+F12", "\x1b[24;3~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.application ? " (application cursor keys)" : ""));
    EXPECT_EQ(encode_key(c.name, c.application ? application_cursor_keys() : ScreenModes{}), c.bytes);
  }
}

TEST(EncodeKey, UnknownNamesAndModifiersTheKeyDoesNotTakeGiveNothing) {
  // Each of these must give no bytes at all: a repeated modifier, a modifier the key does not take
  // (Ctrl+Enter, Shift+1), another spelling of a known key (Esc, PgUp, C-c), or a name with a
  // leading space.
  for (const std::string name :
       {"", "Ctrl+", "Alt+", "Meta+x", "Ctrl+Ctrl+a", "Shift+Shift+Up", "Ctrl+Enter", "Shift+Enter",
        "Ctrl+Tab", "Shift+Backspace", "Ctrl+Escape", "Shift+1", "Shift+Space", "Ctrl+1", "Ctrl+Shift+2",
        "Ctrl++", "F0", "F13", "Up2", "PgUp", "Return", "Esc", "ab", "\x7f", "\x01", "\xc3\xa9", "Ctrl+\xc3\xa9",
        "Ctrl-C", "C-c", " Up"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encode_key(name, ScreenModes{}), std::nullopt);
  }
}

TEST(EncodeKey, PlusAfterModifiersIsTheKey) {
  // A plus after the modifiers is read as the key, so "Alt++" gives ESC then '+'; "Ctrl++" still
  // gives nothing, since Ctrl is not taken by '+'.
  EXPECT_EQ(encode_key("Alt++", ScreenModes{}), "\x1b+");
  EXPECT_EQ(encode_key("+", ScreenModes{}), "+");
}

// Terminfo's key strings with \E and ^X decoded.
std::map<std::string, std::string> terminfo_keys() {
  // With -1, infocmp prints one capability per line; -x adds the extended capabilities such as
  // kUP5.
  const auto result = test_support::run_process({{"infocmp", "-1", "-x", "xterm-256color"}, {}, ""});
  std::map<std::string, std::string> keys;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    const auto eq = line.find('=');
    // Only capabilities whose name starts with 'k' and that carry '=' are kept; boolean and
    // numeric capabilities have no '='.
    if (start == std::string::npos || eq == std::string::npos || line[start] != 'k') continue;
    std::string value;
    // The value ends at the first comma; escapes other than \E and ^X are copied as they stand.
    for (std::size_t i = eq + 1; i < line.size() && line[i] != ','; ++i) {
      if (line.compare(i, 2, "\\E") == 0) {
        value += '\x1b';
        ++i;
      } else if (line[i] == '^' && i + 1 < line.size()) {
        // ^X becomes the letter's low five bits, e.g. ^H is 0x48 & 0x1f = 0x08; ^? stands for DEL,
        // 0x7f.
        value += line[i + 1] == '?' ? '\x7f' : static_cast<char>(line[i + 1] & 0x1f);
        ++i;
      } else {
        value += line[i];
      }
    }
    // The capability name runs from the first non-blank character to the '='.
    keys[line.substr(start, eq - start)] = value;
  }
  return keys;
}

TEST(EncodeKey, AgreesWithTheXtermTerminfoEntry) {
  // Terminfo describes the keys while the program has switched application
  // cursor keys on (its smkx), which full-screen programs do.
  const auto keys = terminfo_keys();
  ASSERT_FALSE(keys.empty()) << "infocmp gave no entry";
  std::map<std::string, std::string> names = {
      {"kcuu1", "Up"},     {"kcud1", "Down"},       {"kcuf1", "Right"},    {"kcub1", "Left"},
      {"khome", "Home"},   {"kend", "End"},         {"kich1", "Insert"},   {"kdch1", "Delete"},
      {"kpp", "PageUp"},   {"knp", "PageDown"},     {"kbs", "Backspace"},  {"kcbt", "Shift+Tab"},
      {"kri", "Shift+Up"}, {"kind", "Shift+Down"},
  };
  const std::vector<std::string> function_modifiers = {"", "Shift+", "Ctrl+", "Ctrl+Shift+", "Alt+", "Alt+Shift+"};
  // kf1 to kf63 are twelve function keys per modifier set: i / 12 picks the prefix and i % 12 + 1
  // the key. For example, kf25 has i = 24, which gives "Ctrl+" F1, and kf63 has i = 62, which
  // gives "Alt+Shift+" F3.
  for (int i = 0; i < 63; ++i) {
    names["kf" + std::to_string(i + 1)] =
        function_modifiers[static_cast<std::size_t>(i / 12)] + "F" + std::to_string(i % 12 + 1);
  }
  // Extended names: the key's cap with the xterm modifier parameter.
  const std::map<std::string, std::string> extended = {
      {"kUP", "Up"},   {"kDN", "Down"}, {"kRIT", "Right"}, {"kLFT", "Left"},   {"kHOM", "Home"},
      {"kEND", "End"}, {"kIC", "Insert"}, {"kDC", "Delete"}, {"kPRV", "PageUp"}, {"kNXT", "PageDown"},
  };
  // The xterm parameter is 1 plus the modifier bits (Shift 1, Alt 2, Ctrl 4), so 6 = 1 + 1 + 4 is
  // Ctrl+Shift.
  const std::map<int, std::string> parameter_modifiers = {
      {2, "Shift+"}, {3, "Alt+"}, {4, "Alt+Shift+"}, {5, "Ctrl+"}, {6, "Ctrl+Shift+"}, {7, "Ctrl+Alt+"}};
  for (const auto& [cap, key] : extended) {
    // A bare extended cap such as kUP is compared as the Shift form of its key.
    names[cap] = "Shift+" + key;
    for (const auto& [m, prefix] : parameter_modifiers) names[cap + std::to_string(m)] = prefix + key;
  }
  int compared = 0;
  for (const auto& [cap, name] : names) {
    const auto found = keys.find(cap);
    // Caps the entry lacks are skipped, so only the keys the entry defines are compared.
    if (found == keys.end()) continue;
    SCOPED_TRACE(cap + " " + name);
    EXPECT_EQ(encode_key(name, application_cursor_keys()), found->second);
    ++compared;
  }
  // A floor of 100 comparisons makes a parse that matched few capabilities fail, rather than pass
  // on a handful of checks.
  EXPECT_GE(compared, 100) << "the entry lacks the keys it is known to have";
}

}  // namespace
