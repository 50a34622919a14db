/*
 * Tests OutputRedactor against terminal output, and the expected outputs show the bodies of OSC,
 * DCS, APC, PM and SOS strings being replaced by a bare ST while text and other escape sequences
 * pass unchanged. A table of cases is checked twice: each input must give its expected output, and
 * that output must come back unchanged. A second test splits the joined inputs at every byte and
 * also feeds them one byte at a time, so the redactor must keep its parsing state between filter
 * calls. The third test feeds a shell session into two screen models and requires the same
 * picture.
 */
#include "recorder/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_screen/screen.h"

namespace recorder {
namespace {

// One filter call followed by finish. The cases show that finish closes a string left open at the
// end: "x\x1b]0;never ends" becomes "x\x1b\\", while a lone trailing ESC stays as it is.
std::string redact(std::string_view bytes) {
  OutputRedactor r;
  std::string out;
  r.filter(bytes, out);
  r.finish(out);
  return out;
}

// The name is passed to SCOPED_TRACE, so a failure names its row.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// ST ("\x1b\\") is what each string leaves behind.
const std::vector<Case> cases = {
    {"TextAndControlSequencesPass", "\x1b[1;31mred\x1b[0m\r\n\x1b(B\x1b" "7x\x1b" "8",
     "\x1b[1;31mred\x1b[0m\r\n\x1b(B\x1b" "7x\x1b" "8"},
    {"TitleEndedByBel", "a\x1b]0;user@host: ~/src\x07" "b", "a\x1b\\b"},
    {"IconAndWindowTitle", "\x1b]1;icon\x07\x1b]2;window\x1b\\", "\x1b\\\x1b\\"},
    {"WorkingDirectoryEndedBySt", "\x1b]7;file://host/home/u\x1b\\$ ", "\x1b\\$ "},
    {"Clipboard", "\x1b]52;c;c2VjcmV0\x07ok", "\x1b\\ok"},
    {"CommandLineMarks", "\x1b]133;A\x07$ \x1b]633;E;git push\x07\x1b]133;C\x07",
     "\x1b\\$ \x1b\\\x1b\\"},
    {"ProprietaryDirectoryAndHost", "\x1b]1337;CurrentDir=/x\x07\x1b]1337;RemoteHost=u@h\x07",
     "\x1b\\\x1b\\"},
    {"HyperlinkTargetGoesTextStays", "\x1b]8;;file://host/p\x1b\\link\x1b]8;;\x1b\\",
     "\x1b\\link\x1b\\"},
    {"PaletteChange", "\x1b]4;1;rgb:ff/00/00\x07\x1b]11;?\x07", "\x1b\\\x1b\\"},
    {"DcsPassThroughOfClipboard", "\x1bPtmux;\x1b\x1b]52;c;eA==\x07\x1b\\after",
     "\x1b\\\x1b\\\x1b\\after"},
    {"BelDoesNotEndDcs", "\x1bPq#0;2;0;0;0\x07secret\x1b\\x", "\x1b\\x"},
    {"HiddenStrings", "A\x1b_apc\x1b\\B\x1b^pm\x1b\\C\x1bXsos\x07still\x1b\\D", "A\x1b\\B\x1b\\C\x1b\\D"},
    {"CanBreaksOffAndStays", "\x1b]0;t\x18visible", "\x1b\\\x18visible"},
    {"SubBreaksOffAndStays", "\x1bPx\x1ay", "\x1b\\\x1ay"},
    {"EscBreaksOffAndBeginsNext", "\x1b]0;t\x1b[1mX", "\x1b\\\x1b[1mX"},
    {"ControlsInsideGo", "\x1b]0;a\nb\r\x08\x07" "c", "\x1b\\c"},
    {"EscEscIsVoid", "\x1b\x1b]0;t\x07]", "\x1b\\]"},
    {"BrokenCsiStaysBroken", "\x1b[1;\x1b]0;t\x07m", "\x1b[1;\x1b\\m"},
    {"UnterminatedAtEnd", "x\x1b]0;never ends", "x\x1b\\"},
    {"LoneEscAtEnd", "x\x1b", "x\x1b"},
    {"EightBitControlsAreText", "\xc2\x9d" "0;t\xc2\x9c", "\xc2\x9d" "0;t\xc2\x9c"},
};

TEST(OutputRedactor, TakesOutStringsKeepsTheRest) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with c.out and then redacting c.out itself means every expected output must be a
    // fixed point of the redactor.
    EXPECT_EQ(redact(c.in), c.out);
    // Already clean output passes unchanged.
    EXPECT_EQ(redact(c.out), c.out);
  }
}

// Chunks cut anywhere give the same bytes as one piece.
TEST(OutputRedactor, ChunkBoundariesChangeNothing) {
  // Without the CAN, a case that ends inside a string, such as UnterminatedAtEnd, would swallow
  // the start of the next case.
  std::string all;
  // A CAN between cases ends whatever each left open.
  for (const Case& c : cases) all += c.in + "\x18";
  const std::string whole = redact(all);
  // The split point runs from 0 to size inclusive, so an empty first chunk and an empty second
  // chunk are both covered.
  for (std::size_t a = 0; a <= all.size(); ++a) {
    OutputRedactor r;
    std::string out;
    r.filter(std::string_view(all).substr(0, a), out);
    r.filter(std::string_view(all).substr(a), out);
    r.finish(out);
    // ASSERT stops at the first differing split and reports its offset a.
    ASSERT_EQ(out, whole) << a;
  }
  OutputRedactor r;
  std::string out;
  for (const char c : all) r.filter(std::string_view(&c, 1), out);
  r.finish(out);
  EXPECT_EQ(out, whole);
}

// A shell with every kind of private string in its prompt, a coloured
// listing, and a full-screen program: the model shows the same screen with
// and without them.
TEST(OutputRedactor, ScreenShowsTheSame) {
  const std::string session =
      "\x1b]7;file://box.example/home/pat/src\x07\x1b]0;pat@box: ~/src\x07"
      "\x1b]133;A\x1b\\pat@box:~/src$ \x1b]133;B\x1b\\ls --color\r\n"
      "\x1b]633;E;ls --color\x07\x1b]133;C\x07"
      "\x1b[0m\x1b[01;34mbin\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  notes.txt\r\n"
      "\x1b]52;c;cGFzc3dvcmQ=\x07\x1b]1337;CurrentDir=/home/pat/src\x07"
      "pat@box:~/src$ vim\r\n"
      "\x1b[?1049h\x1b]2;notes.txt (~/src) - VIM\x07\x1b[H\x1b[2Jhello\r\n~\r\n~\x1b[3;1H"
      "\x1b]8;;file://box.example/home/pat/src/notes.txt\x1b\\notes\x1b]8;;\x1b\\"
      "\x1b[?1049l\x1b]0;pat@box: ~/src\x07pat@box:~/src$ ";
  // Both models are 60 by 8, so wrapping and scrolling are the same for the two feeds.
  term_screen::Screen plain(60, 8);
  term_screen::Screen redacted(60, 8);
  plain.feed(session);
  const std::string out = redact(session);
  redacted.feed(out);
  const auto a = plain.contents();
  const auto b = redacted.contents();
  // Only the visible lines and the cursor position are compared.
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.cursor_row, b.cursor_row);
  EXPECT_EQ(a.cursor_column, b.cursor_column);
  // Each substring occurs in the session only inside a string that must be removed; for example
  // "633" appears only after OSC in "\x1b]633;E;".
  for (const char* secret : {"box.example", "pat@box: ", "cGFzc3dvcmQ", "CurrentDir", "VIM",
                             "633", "notes.txt (", "file:"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace recorder
