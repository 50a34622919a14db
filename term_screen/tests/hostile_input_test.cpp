// Output a hostile program may print to make the model slow, large, blind
// or crash: floods of combining marks, strings a terminal hides, status
// requests the library under the model mishandles. (What tmux shows for the
// hidden strings is checked in tmux_differential_test.)
#include <sys/resource.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input_filter.h"
#include "term_screen/screen.h"

namespace {

using term_screen::Screen;

// How much the peak resident memory of this process grew while `run` ran,
// in MiB (each test runs in a process of its own).
double peak_growth_mib(const std::function<void()>& run) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  run();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  return static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}

std::string utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

// Every code point that libvterm itself joins to the character before it
// must count as a mark, or a flood of it would reach the library unbounded.
TEST(CombiningMarks, TableIsTheLibrarys) {
  struct Probe {
    std::uint32_t want = 0;
    bool joined = false;
  } probe;
  VTerm* vt = vterm_new(4, 20);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  VTermStateCallbacks callbacks{};
  callbacks.putglyph = [](VTermGlyphInfo* info, VTermPos, void* user) {
    auto& p = *static_cast<Probe*>(user);
    if (info->chars[0] == 'a' && info->chars[1] == p.want) p.joined = true;
    return 1;
  };
  vterm_state_set_callbacks(state, &callbacks, &probe);
  vterm_state_reset(state, 1);
  std::vector<std::uint32_t> disagree;
  for (std::uint32_t c = 0x20; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const std::string bytes = "\ra" + utf8(c);
    probe = Probe{c, false};
    vterm_input_write(vt, bytes.data(), bytes.size());
    if (probe.joined != term_screen::is_combining_mark(c)) disagree.push_back(c);
  }
  vterm_free(vt);
  EXPECT_EQ(disagree, std::vector<std::uint32_t>{});
}

TEST(CombiningMarks, FloodAfterOneCharacterStaysSmallAndShowsTwoMarks) {
  // 40 MB of U+0301 after one character, plain and with a control sequence
  // between marks (the cursor does not move, so the library would keep
  // joining them): the cell keeps two marks, memory does not grow with the
  // input. (Time is linear too: bench/screen_model marks.)
  std::string plain;
  std::string interleaved;
  while (plain.size() < 65536) plain += "\xcc\x81";
  while (interleaved.size() < 65536) interleaved += "\xcc\x81\x1b[m";
  struct Flood {
    const std::string& chunk;
    std::size_t bytes;
  };
  for (const Flood& flood : {Flood{plain, 40000000}, Flood{interleaved, 10000000}}) {
    Screen screen(20, 4);
    const double growth = peak_growth_mib([&] {
      screen.feed("e");
      for (std::size_t fed = 0; fed < flood.bytes; fed += flood.chunk.size()) screen.feed(flood.chunk);
    });
    EXPECT_LT(growth, 8.0);
    screen.feed("x\xcc\x82");
    EXPECT_EQ(screen.contents().lines[0], "e\xcc\x81\xcc\x81x\xcc\x82");
  }
}

struct FeedCase {
  std::string name;
  std::string bytes;
  std::string first_row;
  std::string replies;
};

// Fed whole, cut in two at every byte, and byte by byte: the same row and
// the same replies.
void expect_however_cut(const FeedCase& c) {
  SCOPED_TRACE(c.name);
  const auto check = [&](const std::vector<std::string>& feeds, const std::string& how) {
    Screen screen(30, 3);
    for (const std::string& feed : feeds) {
      // From a buffer of exactly its size, so that a read past it is seen
      // by AddressSanitizer.
      const auto exact = std::make_unique<char[]>(feed.size());
      std::copy(feed.begin(), feed.end(), exact.get());
      screen.feed(std::string_view(exact.get(), feed.size()));
    }
    EXPECT_EQ(screen.contents().lines[0], c.first_row) << how;
    EXPECT_EQ(screen.take_replies(), c.replies) << how;
  };
  check({c.bytes}, "whole");
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
    check({c.bytes.substr(0, cut), c.bytes.substr(cut)}, "cut at " + std::to_string(cut));
  }
  std::vector<std::string> bytewise;
  for (const char byte : c.bytes) bytewise.emplace_back(1, byte);
  check(bytewise, "byte by byte");
}

TEST(HiddenStrings, AreConsumedHoweverCut) {
  const std::vector<FeedCase> cases = {
      {"ApplicationProgramCommand", "A\x1b_payload\x1b\\B", "AB", ""},
      {"PrivacyMessage", "A\x1b^payload\x1b\\B", "AB", ""},
      {"StartOfString", "A\x1bXpayload\x1b\\B", "AB", ""},
      {"ControlsAndUtf8Inside", "A\x1b_p\r\n\xc3\xa9\x1b\\B", "AB", ""},
      {"BellDoesNotEndIt", "A\x1b_pay\x07load\x1b\\B", "AB", ""},
      {"CancelEndsIt", "A\x1b_pay\x18" "B", "AB", ""},
      {"SubstituteEndsIt", "A\x1b_pay\x1a" "B", "AB", ""},
      {"NextSequenceEndsIt", "A\x1b_pay\x1b[1mB\x1b[6n", "AB", "\x1b[1;3R"},
      {"QueryInsideIsNotAnswered", "A\x1b_\x1b[6n", "A", "\x1b[1;2R"},
      {"TwoInARow", "A\x1b_x\x1b\\\x1b^y\x1b\\" "B\x1bXz\x1b\\C", "ABC", ""},
  };
  for (const FeedCase& c : cases) expect_however_cut(c);
}

TEST(OperatingSystemCommands, ControlBytesInsideTheTerminatorAreDropped) {
  // libvterm reads past its buffer on these (AddressSanitizer reports it).
  const std::vector<FeedCase> cases = {
      {"Null", std::string("\x1b]0;t\x1b\0\\A", 9), "A", ""},
      {"Tab", "\x1b]0;t\x1b\t\\A", "A", ""},
      {"Delete", "\x1b]0;t\x1b\x7f\\A", "A", ""},
      {"InsideTheString", std::string("\x1b]0;B\0\0\3o\x1b\0\t\\sA", 16), "sA", ""},
  };
  for (const FeedCase& c : cases) expect_however_cut(c);
}

TEST(HiddenStrings, UnterminatedFloodStaysSmall) {
  Screen screen(20, 4);
  const std::string chunk(65536, 'p');
  const double growth = peak_growth_mib([&] {
    screen.feed("A\x1b_");
    for (int i = 0; i < 320; ++i) screen.feed(chunk);  // 20 MiB
  });
  EXPECT_LT(growth, 8.0);
  screen.feed("\x1b\\B");
  EXPECT_EQ(screen.contents().lines[0], "AB");
}

TEST(DeviceControlStrings, StatusRequestsAnsweredOrRefusedOthersDropped) {
  constexpr std::string_view invalid = "\x1bP0$r\x1b\\";
  const std::vector<FeedCase> cases = {
      {"GraphicRendition", "A\x1bP$qm\x1b\\B", "AB", "\x1bP1$rm\x1b\\"},
      {"Margins", "\x1bP$qr\x1b\\", "", "\x1bP1$r1;3r\x1b\\"},
      {"CursorStyle", "\x1bP$q q\x1b\\", "", "\x1bP1$r1 q\x1b\\"},
      {"Protection", "\x1bP$q\"q\x1b\\", "", "\x1bP1$r2\"q\x1b\\"},
      {"UnknownRequest", "A\x1bP$qzz\x1b\\B", "AB", std::string(invalid)},
      {"EmptyRequest", "\x1bP$q\x1b\\", "", std::string(invalid)},
      {"LongRequest", "\x1bP$qmmmmmmmmmm\x1b\\", "", std::string(invalid)},
      {"RequestsInOrder", "\x1b[6n\x1bP$qzz\x1b\\\x1b[5n", "", "\x1b[1;1R" + std::string(invalid) + "\x1b[0n"},
      {"CancelledRequest", "A\x1bP$qzz\x18" "B", "AB", ""},
      {"RequestCutByAnotherSequence", "A\x1bP$qm\x1b[6nB", "AB", "\x1b[1;2R"},
      {"BellDoesNotEndIt", "A\x1bP$qm\x07" "B\x1b\\C", "AC", std::string(invalid)},
      {"OtherStringsShowNothing", "A\x1bPq#0;2;0;0;0#0~~@@\x1b\\\x1bP1$tx\x1b\\B", "AB", ""},
      {"RequestLaterInAString", "A\x1bPab$qzz\x1b\\B", "AB", ""},
      // libvterm starts a string after an escape's intermediates too.
      {"AfterIntermediates", "A\x1b''P$qzz\x1b\\B", "AB", std::string(invalid)},
      {"EndsAnOperatingSystemCommand", "\x1b]0;t\x1bP$qm\x1b\\B", "B", "\x1bP1$rm\x1b\\"},
  };
  for (const FeedCase& c : cases) expect_however_cut(c);
}

}  // namespace
