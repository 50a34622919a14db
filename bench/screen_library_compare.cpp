// The two Debian-packaged terminal libraries that could carry the screen
// model, side by side on this machine, and term_screen's Screen on the one
// chosen:
//   agreement  the scripted cases of term_screen's differential test, shown
//              in tmux and fed to each library: rows and cursor equal or not
//   replies    what each answers to DSR 5n/6n, DA1, DA2
//   modes      which of the modes a controller needs each lets us read
//   speed      MB/s (10^6 bytes) feeding 32 MiB of log-like lines (20 to 140
//              characters, some in colour, a few wide characters) and 8 MiB
//              of `seq`- and `yes`-like output, in 4096-byte writes, at
//              80x24 and at 500x200; the median of three runs of at most
//              five seconds each
//   read-back  the time to read the whole screen as text (Screen::contents)
//   garbage    10 MB of random bytes with a resize every 64 KiB: time, and
//              whether the screen stays sane
//
// Usage: screen_library_compare [section...]   (agreement replies speed
//        read-back garbage; all when none is named)
// Needs libtsm-dev (built only when pkg-config finds it) and tmux on PATH.
#include <libtsm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripted_cases.h"
#include "term_screen/screen.h"
#include "tmux_pane.h"
#include "utf8.h"

namespace {

using term_screen::append_utf8;
using Clock = std::chrono::steady_clock;

// A snapshot that does not depend on the library: one string per screen row with trailing spaces
// removed, plus the zero-based cursor, so that the three libraries and a tmux pane can be compared
// with plain equality.
struct Shown {
  std::vector<std::string> lines;
  int cursor_column = 0;
  int cursor_row = 0;
};

// Only trailing spaces are dropped, so rows that differ only in blank padding after their text
// compare equal; leading and inner spaces stay.
void trim(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

// Each library is driven through this interface: feed bytes, resize, read the screen back, and
// collect the bytes it would send back to the program. Every replies() implementation empties what
// it returns, so each call sees only the replies produced since the previous call.
class Model {
 public:
  virtual ~Model() = default;
  virtual void feed(std::string_view bytes) = 0;
  virtual void resize(int columns, int rows) = 0;
  virtual Shown shown() = 0;
  virtual std::string replies() = 0;
};

// libvterm as it comes: screen layer, UTF-8, alternate screen, no
// scrollback, no callbacks but the output one.
class RawVterm : public Model {
 public:
  // vterm_new and vterm_set_size take rows before columns, the reverse of this constructor's
  // order. The size is also kept in columns_ and rows_ because shown() walks the grid with them.
  RawVterm(int columns, int rows) : columns_(columns), rows_(rows) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &RawVterm::on_output, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~RawVterm() override { vterm_free(vt_); }
  RawVterm(const RawVterm&) = delete;
  RawVterm& operator=(const RawVterm&) = delete;
  void feed(std::string_view bytes) override { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void resize(int columns, int rows) override {
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, rows, columns);
  }
  // Reads one row at a time into a buffer sized for a whole row at the maximum number of
  // characters per cell. The count that vterm_screen_get_chars returns bounds how many code points
  // are converted to UTF-8.
  Shown shown() override {
    Shown s;
    std::vector<std::uint32_t> chars(static_cast<std::size_t>(columns_) * VTERM_MAX_CHARS_PER_CELL);
    for (int row = 0; row < rows_; ++row) {
      const std::size_t n = vterm_screen_get_chars(screen_, chars.data(), chars.size(), VTermRect{row, row + 1, 0, columns_});
      std::string line;
      for (std::size_t i = 0; i < n; ++i) append_utf8(line, chars[i]);
      trim(line);
      s.lines.push_back(line);
    }
    VTermPos pos{};
    // The cursor comes from the state layer, not from the screen layer that supplied the text.
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    s.cursor_row = pos.row;
    s.cursor_column = pos.col;
    return s;
  }
  // std::exchange hands back the collected replies and leaves replies_ empty in one step.
  std::string replies() override { return std::exchange(replies_, {}); }

 private:
  // libvterm's output callback; `user` is the `this` given to vterm_output_set_callback, so
  // replies land in the instance that produced them.
  static void on_output(const char* bytes, std::size_t len, void* user) {
    static_cast<RawVterm*>(user)->replies_.append(bytes, len);
  }
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int columns_, rows_;
  std::string replies_;
};

// libtsm as it comes: a screen without scrollback and its VTE parser.
class RawTsm : public Model {
 public:
  // A maximum scrollback of 0 keeps no rows that scroll off. The VTE parser is built on this
  // screen and reports its output through on_output, with `this` as the user data.
  RawTsm(int columns, int rows) {
    tsm_screen_new(&screen_, nullptr, nullptr);
    tsm_screen_set_max_sb(screen_, 0);
    tsm_screen_resize(screen_, static_cast<unsigned>(columns), static_cast<unsigned>(rows));
    tsm_vte_new(&vte_, screen_, &RawTsm::on_output, this, nullptr, nullptr);
  }
  ~RawTsm() override {
    tsm_vte_unref(vte_);
    tsm_screen_unref(screen_);
  }
  RawTsm(const RawTsm&) = delete;
  RawTsm& operator=(const RawTsm&) = delete;
  void feed(std::string_view bytes) override { tsm_vte_input(vte_, bytes.data(), bytes.size()); }
  void resize(int columns, int rows) override {
    tsm_screen_resize(screen_, static_cast<unsigned>(columns), static_cast<unsigned>(rows));
  }
  // The screen is drawn through on_draw into cells_, a row-major grid sized to the current width
  // and height; grid_columns_ gives the callback its row stride. For example, at 80 columns the
  // cell at x 5, y 2 lands at index 2 * 80 + 5 = 165. An empty cell becomes a space.
  Shown shown() override {
    const unsigned columns = tsm_screen_get_width(screen_);
    const unsigned rows = tsm_screen_get_height(screen_);
    cells_.assign(static_cast<std::size_t>(columns) * rows, Cell{});
    grid_columns_ = columns;
    tsm_screen_draw(screen_, &RawTsm::on_draw, this);
    Shown s;
    for (unsigned row = 0; row < rows; ++row) {
      std::string line;
      for (unsigned col = 0; col < columns; ++col) {
        const Cell& cell = cells_[row * columns + col];
        if (cell.chars.empty()) {
          line.push_back(' ');
          continue;
        }
        for (const std::uint32_t c : cell.chars) append_utf8(line, c);
        // Skips the column that a width-2 cell covers, so a wide character is written once and the
        // row keeps its visual width.
        if (cell.width == 2) ++col;
      }
      trim(line);
      s.lines.push_back(line);
    }
    s.cursor_column = static_cast<int>(tsm_screen_get_cursor_x(screen_));
    s.cursor_row = static_cast<int>(tsm_screen_get_cursor_y(screen_));
    return s;
  }
  std::string replies() override { return std::exchange(replies_, {}); }
  // What the keyboard layer sends for the Up key: tells the cursor keys mode.
  std::string up_key() {
    // Clears earlier replies so that only the bytes for this key press are returned.
    replies_.clear();
    tsm_vte_handle_keyboard(vte_, 0xff52 /* XKB_KEY_Up */, 0, 0, TSM_VTE_INVALID);
    return std::exchange(replies_, {});
  }
  unsigned flags() { return tsm_screen_get_flags(screen_); }

 private:
  // The code points drawn in one cell and the width libtsm reports for it, 2 for a wide character.
  struct Cell {
    std::vector<std::uint32_t> chars;
    unsigned width = 1;
  };
  static void on_output(tsm_vte*, const char* bytes, std::size_t len, void* user) {
    static_cast<RawTsm*>(user)->replies_.append(bytes, len);
  }
  static int on_draw(tsm_screen*, std::uint64_t, const std::uint32_t* ch, std::size_t len, unsigned width,
                     unsigned x, unsigned y, const tsm_screen_attr*, tsm_age_t, void* user) {
    auto* self = static_cast<RawTsm*>(user);
    const std::size_t index = static_cast<std::size_t>(y) * self->grid_columns_ + x;
    // The bound check keeps a draw position outside the grid from writing past the end of cells_.
    if (index >= self->cells_.size()) return 0;
    Cell& cell = self->cells_[index];
    cell.chars.assign(ch, ch + len);
    // libtsm draws an empty cell with code point 0
    if (len == 1 && ch[0] == 0) cell.chars.clear();
    cell.width = width;
    return 0;
  }
  tsm_screen* screen_ = nullptr;
  tsm_vte* vte_ = nullptr;
  std::vector<Cell> cells_;
  unsigned grid_columns_ = 0;
  std::string replies_;
};

// term_screen's Screen: libvterm with what it adds.
class ScreenModel : public Model {
 public:
  // Screen takes 16-bit sizes, so the int arguments are narrowed with static_cast here and in
  // resize.
  ScreenModel(int columns, int rows) : screen_(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows)) {}
  void feed(std::string_view bytes) override { screen_.feed(bytes); }
  void resize(int columns, int rows) override {
    screen_.resize(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
  }
  Shown shown() override {
    const auto c = screen_.contents();
    // Copied by position into Shown's fields, in their declared order: lines, cursor_column,
    // cursor_row.
    return {c.lines, c.cursor_column, c.cursor_row};
  }
  std::string replies() override { return screen_.take_replies(); }
  term_screen::Screen& screen() { return screen_; }

 private:
  term_screen::Screen screen_;
};

// A display name and a factory that returns a new Model of the given size; each measurement builds
// its own instance from it.
struct Library {
  const char* name;
  std::unique_ptr<Model> (*make)(int columns, int rows);
};

// This order sets the order of the rows in every printed table.
const std::array<Library, 3> libraries = {{
    {"libvterm", [](int c, int r) -> std::unique_ptr<Model> { return std::make_unique<RawVterm>(c, r); }},
    {"libtsm", [](int c, int r) -> std::unique_ptr<Model> { return std::make_unique<RawTsm>(c, r); }},
    {"Screen", [](int c, int r) -> std::unique_ptr<Model> { return std::make_unique<ScreenModel>(c, r); }},
}};

// The fixed seed gives every run and every library the same bytes. Each line is a timestamp-like
// prefix with a counter modulo 1000, then words, with one chance in 60 of a wide item instead of a
// word. One line in four is wrapped in a colour and a reset, and every line ends in CR LF.
std::string log_like_stream(std::size_t size) {
  std::mt19937 random(12345);
  const std::array<std::string_view, 6> words = {"request", "handled", "in", "ms", "status=200", "cache"};
  const std::array<std::string_view, 4> colours = {"\x1b[32m", "\x1b[33m", "\x1b[1;31m", "\x1b[36m"};
  const std::array<std::string_view, 3> wide = {"\xe6\xbc\xa2\xe5\xad\x97", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88",
                                                "\xf0\x9f\x98\x80"};
  std::string out;
  out.reserve(size + 256);
  std::uint64_t n = 0;
  while (out.size() < size) {
    // 20 plus 0 to 120, which gives 20 to 140.
    const std::size_t width = 20 + random() % 121;
    const std::size_t start = out.size();
    out += "2026-12-12T21:00:00.";
    out += std::to_string(n++ % 1000);
    out.push_back(' ');
    const bool coloured = random() % 4 == 0;
    if (coloured) out += colours[random() % colours.size()];
    // Width is counted in bytes, including the prefix and any colour sequence, and is checked
    // before each word, so a line can run past its width by one word and its space.
    while (out.size() - start < width) {
      if (random() % 60 == 0) {
        out += wide[random() % wide.size()];
      } else {
        out += words[random() % words.size()];
      }
      out.push_back(' ');
    }
    if (coloured) out += "\x1b[0m";
    out += "\r\n";
  }
  // Cuts to exactly `size` bytes, which may split a line, an escape sequence or a multi-byte
  // character at the very end.
  out.resize(size);
  return out;
}

std::string seq_stream(std::size_t size) {
  std::string out;
  // Decimal counts 1, 2, 3 and so on, each followed by CR LF.
  for (std::uint64_t i = 1; out.size() < size; ++i) out += std::to_string(i) + "\r\n";
  out.resize(size);
  return out;
}

std::string yes_stream(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "y\r\n";
  out.resize(size);
  return out;
}

// Runs three times, each on a new model, in pieces of 4096 bytes (the last may be shorter). The
// rate is the bytes fed divided by 10^6 and by the elapsed seconds, and rates[1] of the sorted
// three is the median. For example, 33,554,432 bytes in 2 s gives 16.8 MB/s.
double feed_mb_per_s(const Library& library, const std::string& stream, int columns, int rows) {
  // A run stops after five seconds: the rate is that of the bytes fed so far.
  constexpr auto budget = std::chrono::seconds(5);
  std::array<double, 3> rates{};
  for (double& rate : rates) {
    auto model = library.make(columns, rows);
    const auto start = Clock::now();
    std::size_t fed = 0;
    while (fed < stream.size() && Clock::now() - start < budget) {
      const std::string_view piece = std::string_view(stream).substr(fed, 4096);
      model->feed(piece);
      fed += piece.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rate = static_cast<double>(fed) / 1e6 / seconds;
  }
  std::sort(rates.begin(), rates.end());
  return rates[1];
}

// Only ESC is replaced, by the three letters ESC; every other byte passes through. An empty reply
// becomes "(nothing)" so a library that answers nothing still shows in the table.
std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\x1b') {
      out += "ESC";
    } else {
      out.push_back(c);
    }
  }
  return out.empty() ? "(nothing)" : out;
}

// Each scripted case is captured in tmux as the reference, then run once per library in a forked
// child that exits 0 only on a full match. The parent counts matches and lists the cases that
// differ. tmux's cursor column is clamped to columns - 1: at 80 columns, x 80 becomes 79.
void agreement() {
  std::printf("agreement with tmux (rows and cursor; tmux's cursor past the last column counts as the last):\n");
  std::array<int, libraries.size()> agreed{};
  const auto cases = term_screen_test::scripted_cases();
  std::vector<std::string> notes(libraries.size());
  for (const auto& c : cases) {
    const auto pane = term_screen_test::tmux_capture(c.bytes, c.size, c.resizes);
    // A case that tmux cannot capture is skipped for every library but still counts in
    // cases.size(), the total printed with each score.
    if (!pane) {
      std::printf("  %s: tmux failed\n", c.name.c_str());
      continue;
    }
    // The final size after all resizes, because the comparison is made after they are applied.
    const int columns = c.final_size().columns;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      // In a child process with a time bound: a library that loops for ever
      // or crashes on a case is reported as such.
      const pid_t child = ::fork();
      if (child == 0) {
        ::alarm(5);
        auto model = libraries[i].make(c.size.columns, c.size.rows);
        model->feed(c.bytes);
        // Resizes are applied only after all of the case's bytes have been fed.
        for (const auto& to : c.resizes) model->resize(to.columns, to.rows);
        const Shown s = model->shown();
        ::_exit(s.lines == pane->lines && s.cursor_column == std::min(pane->cursor_x, columns - 1) &&
                        s.cursor_row == pane->cursor_y
                    ? 0
                    : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++agreed[i];
      } else if (WIFSIGNALED(status)) {
        notes[i] += " " + c.name + (WTERMSIG(status) == SIGALRM ? " (HANGS)" : " (CRASHES)");
      } else {
        notes[i] += " " + c.name;
      }
    }
  }
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    std::printf("  %-9s %2d of %zu; differs on:%s\n", libraries[i].name, agreed[i], cases.size(), notes[i].c_str());
  }
}

// Each library is fed DSR 5n, a move to row 3 column 4 followed by DSR 6n, then DA1 and DA2, and
// its replies are printed. libtsm is then probed: the Up key before and after ESC[?1h, and its
// flags after the alternate screen is entered and the cursor hidden. The libvterm part of the
// printout is fixed text.
void replies_and_modes() {
  std::printf("replies to ESC[5n ESC[6n (at 3;4) ESC[c ESC[>c:\n");
  for (const Library& library : libraries) {
    auto model = library.make(80, 24);
    model->feed("\x1b[5n\x1b[3;4H\x1b[6n\x1b[c\x1b[>c");
    std::printf("  %-9s %s\n", library.name, escaped(model->replies()).c_str());
  }
  RawTsm tsm(80, 24);
  const std::string before = tsm.up_key();
  tsm.feed("\x1b[?1h");
  const std::string after = tsm.up_key();
  tsm.feed("\x1b[?1049h\x1b[?25l");
  std::printf("modes readable: libvterm: cursor visible and alternate screen (callbacks), cursor keys and keypad\n"
              "  and bracketed paste (through its keyboard layer), multi-mode sequences only first mode;\n"
              "  libtsm: cursor hidden %s, alternate %s (flags), cursor keys via its keyboard layer: %s -> %s,\n"
              "  no bracketed paste\n",
              (tsm.flags() & TSM_SCREEN_HIDE_CURSOR) != 0 ? "yes" : "no",
              (tsm.flags() & TSM_SCREEN_ALTERNATE) != 0 ? "yes" : "no", escaped(before).c_str(),
              escaped(after).c_str());
}

void speed() {
  // The streams are built once and reused for both sizes and all libraries; 32u << 20 is 32 MiB
  // and 8u << 20 is 8 MiB.
  const std::array<std::pair<const char*, std::string>, 3> streams = {{
      {"log-like", log_like_stream(32u << 20)},
      {"seq", seq_stream(8u << 20)},
      {"yes", yes_stream(8u << 20)},
  }};
  for (const auto& [columns, rows] : {std::pair{80, 24}, std::pair{500, 200}}) {
    std::printf("MB/s at %dx%d in 4096-byte writes (median of 3):\n", columns, rows);
    std::printf("  %-9s", "");
    for (const auto& s : streams) std::printf(" %10s", s.first);
    std::printf("\n");
    for (const Library& library : libraries) {
      std::printf("  %-9s", library.name);
      for (const auto& s : streams) std::printf(" %10.1f", feed_mb_per_s(library, s.second, columns, rows));
      std::printf("\n");
    }
  }
}

// Feeds 4 MiB of the log-like stream, then times 201 calls to contents(); after sorting, index 100
// is the median. Any call that returns a row count other than `rows` is flagged.
void read_back() {
  std::printf("Screen::contents() after the log-like stream (median of 201 calls):\n");
  const std::string stream = log_like_stream(4u << 20);
  for (const auto& [columns, rows] : {std::pair{80, 24}, std::pair{500, 200}}) {
    term_screen::Screen screen(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    screen.feed(stream);
    std::vector<double> micros;
    for (int i = 0; i < 201; ++i) {
      const auto start = Clock::now();
      const auto contents = screen.contents();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (contents.lines.size() != static_cast<std::size_t>(rows)) std::printf("  wrong row count\n");
    }
    std::sort(micros.begin(), micros.end());
    std::printf("  %dx%d: %.1f us\n", columns, rows, micros[micros.size() / 2]);
  }
}

// Each library in a child process of its own: one that crashes is reported
// as such and the others still run.
void garbage() {
  std::printf("10 MB of random bytes, a resize every 64 KiB:\n");
  // A fixed seed; each byte is the low 8 bits of one generator output, so every library gets the
  // same 10,000,000 bytes.
  std::mt19937 random(777);
  std::string bytes(10'000'000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (const Library& library : libraries) {
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      auto model = library.make(80, 24);
      // A separate fixed seed for sizes, so every library goes through the same sequence of
      // resizes.
      std::mt19937 sizes(99);
      bool sane = true;
      for (std::size_t i = 0; i < bytes.size(); i += 65536) {
        model->feed(std::string_view(bytes).substr(i, 65536));
        // Columns range from 2 to 500 and rows from 2 to 200.
        const int columns = 2 + static_cast<int>(sizes() % 499);
        const int rows = 2 + static_cast<int>(sizes() % 199);
        model->resize(columns, rows);
        const Shown s = model->shown();
        // After each resize, the row count must equal the new row count and the cursor must lie
        // inside the grid; once false, `sane` stays false.
        sane = sane && s.lines.size() == static_cast<std::size_t>(rows) && s.cursor_column >= 0 &&
               s.cursor_column < columns && s.cursor_row >= 0 && s.cursor_row < rows;
        // Replies are taken and dropped each round so they do not pile up across the whole run.
        model->replies();
      }
      ::_exit(sane ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Measured in the parent, so the time covers the fork and the child's whole run, including the
    // resizes and reads.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A signal counts as a crash; otherwise the exit status tells whether every check held.
    const char* outcome = WIFSIGNALED(status)       ? "CRASHED"
                          : WEXITSTATUS(status) == 0 ? "screen sane throughout"
                                                     : "screen NOT sane (rows or cursor out of range)";
    std::printf("  %-9s %.2f s, %s\n", library.name, seconds, outcome);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments every section runs; otherwise only sections whose names match exactly, and
  // unknown names are ignored.
  const auto wanted = [&](const char* section) {
    if (argc == 1) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], section) == 0) return true;
    }
    return false;
  };
  // Line buffering makes each result line appear as soon as it is printed, even when standard
  // output is a pipe, while the long sections run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (wanted("agreement")) agreement();
  if (wanted("replies")) replies_and_modes();
  if (wanted("speed")) speed();
  if (wanted("read-back")) read_back();
  if (wanted("garbage")) garbage();
  return 0;
}
