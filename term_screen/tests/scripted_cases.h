// Scripted program output for comparing a screen model with tmux: the
// differential test and the library comparison in bench/ run the same cases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace term_screen_test {

struct PaneSize {
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

struct ScriptedCase {
  std::string name;
  std::string bytes;
  PaneSize size;
  std::vector<PaneSize> resizes = {};  // one after another, after the bytes
  PaneSize final_size() const { return resizes.empty() ? size : resizes.back(); }
};

// `count` lines of `width` characters, each starting "line<n>:", joined by
// CR LF (no line feed after the last, so the screen does not scroll).
inline std::string numbered_lines(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line" + std::to_string(i) + ":";
    while (static_cast<int>(line.size()) < width) {
      line.push_back(static_cast<char>('a' + (line.size() + static_cast<std::size_t>(i)) % 26));
    }
    out += line;
    if (i + 1 < count) out += "\r\n";
  }
  return out;
}

inline std::vector<ScriptedCase> scripted_cases() {
  const std::string full_80x24 = numbered_lines(24, 80);
  const std::string prompt = "user@host:~/src$ ";
  const std::string shell_screen = prompt + "ls -l" + "\r\n" + numbered_lines(5, 40) + "\r\n" + prompt + "echo " +
                                   std::string(140, 'x') + "\r\n" + std::string(140, 'x') + "\r\n" + prompt;
  return {
      {"CursorMoves",
       "abc\x1b[5;10Hxyz\x1b[2Aq\x1b[3Cr\x1b[10Ds\x1b[Bt\x1b[999;999Hz\x1b[Hh"
       "\x1b[12Gg\x1b[7dd\x1b[2Ee\x1b[Ff\x1b[3;3fp",
       {80, 24}},
      {"SaveRestoreCursorAndOriginMode",
       "\x1b[4;6Hsaved\x1b" "7\x1b[10;1Hmoved\x1b" "8!\x1b[5;9r\x1b[?6h\x1b[1;1Ho\x1b[99;1Hb\x1b[?6l\x1b[r", {80, 12}},
      {"ColouredText", "\x1b[1;31mred\x1b[0m \x1b[38;5;208morange\x1b[48;2;1;2;3m rgb\x1b[m\x1b[7m rev\x1b[27m", {80, 4}},
      {"InsertMode", "abcdef\x1b[1;3H\x1b[4hXY\x1b[4lZ", {80, 4}},
      {"LineDrawingCharset", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(Bok", {80, 4}},
      {"ScreenAlignmentPattern", "\x1b#8\x1b[2;2Hhi", {10, 3}},
      {"EraseInLine",
       numbered_lines(4, 40) + "\x1b[1;10H\x1b[K\x1b[2;10H\x1b[1K\x1b[3;10H\x1b[2K\x1b[4;5H\x1b[0K", {80, 24}},
      {"EraseInDisplayBelow", numbered_lines(6, 30) + "\x1b[3;5H\x1b[J", {80, 24}},
      {"EraseInDisplayAbove", numbered_lines(6, 30) + "\x1b[3;5H\x1b[1J", {80, 24}},
      {"EraseInDisplayAll", numbered_lines(6, 30) + "\x1b[3;5H\x1b[2Jx", {80, 24}},
      {"ScrollRegion",
       numbered_lines(10, 20) + "\x1b[3;6r\x1b[6;1H\nA\nB\x1b[3;1H\x1bMC\x1b[2SD\x1b[1TE\x1b[r\x1b[10;1HF", {80, 10}},
      {"ReverseIndexAtTop", numbered_lines(5, 20) + "\x1b[1;1H\x1bM\x1bMtop", {80, 5}},
      // Margins with a sub-parameter are ignored: the cursor stays, and
      // the whole screen scrolls.
      {"OddMarginsIgnored", numbered_lines(10, 20) + "\x1b[6;4H\x1b[4:r" "a\x1b[10;1H\n\nend", {80, 10}},
      {"InsertDeleteLines",
       numbered_lines(10, 20) + "\x1b[3;1H\x1b[2L\x1b[7;1H\x1b[1M\x1b[2;8r\x1b[5;1H\x1b[3L\x1b[4M\x1b[r", {80, 10}},
      {"InsertDeleteCharacters",
       numbered_lines(3, 30) + "\x1b[1;5H\x1b[3@\x1b[2;5H\x1b[4P\x1b[3;5H\x1b[6X\x1b[1;78H\x1b[5@Z", {80, 5}},
      {"AlternateScreenAndBack", "primary\r\nscreen\x1b[?1049h\x1b[2J\x1b[Halternate\x1b[?1049l!", {80, 24}},
      {"AlternateScreenStays", "primary\x1b[?1049h\x1b[Halt\x1b[5;5Hscreen", {80, 24}},
      {"AlternateScreenInCombinedModes", "primary\x1b[?25;1049hX", {80, 24}},
      {"AlternateScreen47AndBack", "primary\x1b[?47h\x1b[Halt\x1b[?47lY", {80, 24}},
      {"FullResetInAlternateScreen", "primary\x1b[?1049halt\x1b" "cX", {80, 24}},
      {"WrapAtLastColumn", std::string(80, 'w') + "X" + "\r\n" + std::string(79, 'y') + "YZ", {80, 6}},
      {"PendingWrapThenCarriageReturn", std::string(80, 'p') + "\rQ", {80, 6}},
      {"PendingWrapCursor", std::string(80, 'p'), {80, 6}},
      {"PendingWrapThenCursorMove", std::string(80, 'p') + "\x1b[1D" + "q", {80, 6}},
      {"WrapScrollsAtBottom", numbered_lines(4, 10) + "\x1b[4;1H" + std::string(82, 'z'), {80, 4}},
      {"Tabs",
       "a\tb\tc\r\n\t\t\tx\r\n0123\x1bH\r\x1b[2g\t|\x1b[4;20H\x1b[2Zb\x1b[3g\r\n\t|\r\n" +
           std::string(75, '.') + "\t\tT",
       {80, 6}},
      {"ForwardTabulation", "a\x1b[2Ib", {80, 4}},
      {"WideCharacters",
       "\xe6\xbc\xa2\xe5\xad\x97 wide\r\n" + std::string(79, '-') + "\xe6\xbc\xa2" + "\r\n\xf0\x9f\x98\x80!",
       {80, 6}},
      {"WideCharacterOverwritten", "\xe6\xbc\xa2\xe5\xad\x97\x1b[1;2Hx\x1b[1;3Hy", {80, 4}},
      {"CombiningCharacters", "e\xcc\x81t\xc3\xa9 a\xcc\x8a\xcc\x81 x", {80, 4}},
      {"InvalidUtf8", "a\xff" "b\xc3(c\xe6\xbc" "d\xed\xa0\x80" "e", {80, 4}},
      {"UnterminatedEscapeAtEnd", "hello\r\nworld\x1b[3", {80, 4}},
      {"LoneEscapeAtEnd", "hello\x1b", {80, 4}},
      {"ResizeFullScreenTo2x2", full_80x24, {80, 24}, {{2, 2}}},
      {"ResizeFullScreenTo500x200", full_80x24, {80, 24}, {{500, 200}}},
      // A shell's screen: a command line long enough to wrap twice, its
      // output, and the next prompt with the cursor after it.
      {"ResizeShellScreenNarrowerThenWider", shell_screen, {80, 24}, {{33, 24}, {80, 24}, {120, 24}}},
      {"ResizeShellScreenShorterThenTaller", shell_screen, {80, 24}, {{80, 5}, {80, 24}}},
      {"ResizeShellScreenSmallerInBothThenBack", shell_screen, {80, 24}, {{30, 6}, {80, 24}}},
      // Lines that scrolled off the top come back when the screen grows.
      {"ResizeScrolledScreenShorterThenTaller", numbered_lines(30, 30), {80, 24}, {{80, 10}, {80, 24}, {80, 30}}},
      {"ResizeScrolledScreenNarrowerThenWider", numbered_lines(30, 50), {80, 24}, {{40, 24}, {60, 24}, {80, 24}}},
      // Rows below the cursor go first, text or not.
      {"ResizeShorterWithTextBelowTheCursor", numbered_lines(8, 2) + "\x1b[3;1H", {20, 8}, {{20, 4}, {20, 8}}},
      // The cursor's place went into the history: it goes to the top left.
      {"ResizeNarrowerWithTheCursorOnAWrappedFirstLine",
       std::string(30, 'b') + "\r\nshort\r\n" + std::string(25, 'c') + "\x1b[1;3H", {20, 6}, {{10, 6}, {20, 6}}},
      {"ResizeWithTheCursorPastTheEndOfItsLine", "ab\x1b[1;15H", {20, 4}, {{16, 4}, {30, 4}}},
      {"ResizeWithAWrapPending", std::string(20, 'p'), {20, 4}, {{15, 4}, {30, 4}, {10, 4}}},
      {"ResizeWideCharactersRewrap",
       "abcdefghi\xe6\xbc\xa2\xe5\xad\x97xy\r\n\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", {10, 4},
       {{7, 4}, {15, 4}}},
      // A row erased whole ends the line above it and its own; a row
      // erased in part keeps both (a shell redrawing its command line
      // erases whole rows).
      {"ResizeAfterClearingWrappedLines", std::string(50, 'w') + "\x1b[2J\x1b[Hnew", {20, 6}, {{10, 6}, {40, 6}}},
      {"ResizeAfterErasingWrappedRows",
       std::string(30, 'a') + "\r\x1b[Kxyz\r\n" + std::string(30, 'b') + "\x1b[3;6H\x1b[K\r\n" + std::string(30, 'c') +
           "\x1b[6;3H\x1b[1K\r\n" + std::string(30, 'd') + "\x1b[7;1H\x1b[2K\x1b[8;1H",
       {20, 8}, {{40, 8}}},
      // The alternate screen is cut, not rewrapped; the primary screen is
      // rewrapped behind it.
      {"ResizeInTheAlternateScreen", shell_screen + "\x1b[?1049h\x1b[H" + numbered_lines(24, 80), {80, 24},
       {{40, 12}, {100, 30}}},
      {"FullScreenAt500x200", numbered_lines(200, 500), {500, 200}},
      {"FullScreenAt2x2", "abcd\r\nef", {2, 2}},
      // The repeat sequence repeats only a printable ASCII character that
      // came right before it, up to the end of the row; with nothing before
      // it, it does nothing (and must not hang the model).
      {"RepeatTheCharacterBefore",
       "\x1b[bab\x1b[3b\r\nx\x1b[1m\x1b[2b\r\ny\x1b[99b\r\nz\r\x1b[2b\r\n\xe6\xbc\xa2\x1b[2bw\x1b[2b\x1b[2b\r\nv\x1b[;4b",
       {20, 8}},
      {"MarginsThatLeaveNoRoomAreIgnored", "\x1b[2;4r\x1b[3;3H\x1b[3;3rX\x1b[4;2rY\x1b[9;9rZ\x1b[20BW", {10, 8}},
      {"CursorStopsAtTheMargins",
       "a\x1b[2;4r\x1b[5;3H\x1b[5AX\x1b[3;3H\x1b[5FY\x1b[4;3H\x1b[5EZ\x1b[3;5H\x1b[9BW\x1b[6;7H\x1b[9BV", {10, 6}},
      {"InsertAndDeleteLinesAroundTheMargins",
       numbered_lines(6, 8) + "\x1b[2;4r\x1b[1;1H\x1b[LX\x1b[6;3H\x1b[2MY\x1b[3;1H\x1b[LZ\x1b[2;1H\x1b[9M", {10, 6}},
      {"AlternateScreenResetOutsideIt", "ab\x1b[3;3H\x1b[?1049lX\x1b[?25;1049lY", {10, 4}},
      {"SaveAndRestoreWithoutParameters", "ab\x1b[2;5H\x1b[s\x1b[Hx\x1b[uy\x1b[3;3H\x1b[s\x1b[1;9r\x1b[uz", {10, 4}},
      {"AlignmentPatternHomesTheCursor", "\x1b[2;3r\x1b[3;4H\x1b#8x\x1b[20By", {10, 4}},
      {"SoftResetKeepsTheMargins", "\x1b[2;3r\x1b[3;1H\x1b[!p\x1b[5AX", {10, 5}},
      {"WrapPendingAfterTheLastColumn",
       std::string(10, 'a') + "\bX\r\n" + std::string(10, 'b') + "\x1b[3DY\r\n" + std::string(10, 'c') +
           "\x1b[K\x1b[P\x1b[X\x1b[@Z\r\n" + std::string(10, 'd') + "\b\bW",
       {10, 6}},
      {"CharactersInsertedAndDeletedOutsideTheMargins",
       "abcd\r\nefgh\x1b[2;3r\x1b[1;1H\x1b[2@\x1b[4;1Hijkl\x1b[4;2H\x1b[2P", {10, 4}},
      {"BackspaceIntoTheRowAbove", std::string(13, 'a') + "\r\b\bX\r\n\r\bY", {10, 4}},
      {"NoWrapPendingWithoutAutowrap", "\x1b[?7labcdefghijklm\x1b[3@\r\nabcdefghijklm\bX\x1b[?7h", {10, 4}},
      // Strings a terminal consumes without showing them: ended by ST, by
      // CAN or SUB, or by the next escape sequence; a bell inside is theirs.
      {"HiddenStrings",
       "A\x1b_apc\x1b\\B\x1b^pm\x1b\\C\x1bXsos\x1b\\D\x1b_bel\x07still\x1b\\E\x1b_can\x18"
       "F\x1b_sub\x1a" "G\x1b_esc\x1b[1mH\r\n\x1b_x\r\ny\x1b\\z",
       {20, 4}},
      {"WideCharacterFillsTheRow", "\x1b[7G\xe6\x97\xa5\xe6\x9c\xac", {10, 4}},
  };
}

}  // namespace term_screen_test
