// The tool calls: argument checks, the session registry and each session's
// turn, the waits, and the results as text plus structured content.
// Terminal text in a result is bounded by max_terminal_text_bytes in each
// form.
#include "terminal_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <locale>
#include <regex>
#include <utility>
#include <vector>

#include "term_screen/keys.h"

namespace harnex_mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The most bytes terminal_type's text argument takes; Arguments::text refuses longer text with a
// message naming this bound, and nothing is typed.
constexpr std::size_t max_text_argument_bytes = 65536;
// A wait's single WAIT is at most this long: between steps it gives up the
// session's turn (a read or input of another call goes between), and a
// person's control socket is never held long from its other controllers.
constexpr auto wait_step = 250ms;
// How often a wait or a hand-over reports progress when the client gave a progress token. run_wait
// sends its first note 5 s after it started, then one every 5 s, and shortens its WAIT steps to
// meet these times.
constexpr auto progress_interval = 5s;
// A logical line (rows joined where they wrapped) is matched up to this
// many bytes: the regular-expression engine recurses per character.
constexpr std::size_t max_matched_line_bytes = 8192;
// Visible launches listed by terminal_list.
constexpr std::size_t max_listed_visible = 32;
// Rows a page of terminal_output holds, by default and at most.
constexpr long default_page_rows = 200;
// Also the most rows asked of history() in one page, so a page never holds more rows than this.
constexpr long max_page_rows = 1000;

// The markers typed_bytes puts around text for a program that turned bracketed paste on. paste_end
// is also taken out of the text itself, so the text cannot close the paste early.
constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// A failed tool result carrying only the message text, with no structured content.
// cancelled_result differs only by its last flag and its empty text; the calls return it when the
// client cancelled them.
ToolResult invalid(std::string message) { return ToolResult{std::move(message), nullptr, true, false}; }
ToolResult cancelled_result() { return ToolResult{{}, nullptr, true, true}; }

// Why the command `program` cannot be run, as exec would find it (directly
// with a slash, else on PATH); empty when it can. A command that cannot run
// is refused before a terminal is made for it.
std::string start_problem(const std::string& program) {
  // Returns the first problem found, tested in this order: missing, not a regular file, no execute
  // permission, missing interpreter. stat follows symbolic links, so a link to a program passes.
  const auto check = [](const std::string& path) -> std::string {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "not_found";
    if (!S_ISREG(st.st_mode)) return "not_executable";
    if (::access(path.c_str(), X_OK) != 0) return "permission_denied";
    // A script's interpreter must be there too.
    std::ifstream file(path, std::ios::binary);
    // Reads at most the first 256 bytes. gcount trims the buffer to what was read, so a short file
    // gives a shorter string. A file that cannot be opened gives an empty one, and then no #!
    // check is made.
    std::string first(256, '\0');
    file.read(first.data(), static_cast<std::streamsize>(first.size()));
    first.resize(static_cast<std::size_t>(file.gcount()));
    if (first.rfind("#!", 0) == 0) {
      // The interpreter is the first word after "#!" and any blanks. For "#!/bin/sh\n", start is 2
      // and end is 9, giving "/bin/sh". A line of only blanks, or a word that runs past the 256
      // bytes, gets no verdict and counts as runnable.
      const std::size_t start = first.find_first_not_of(" \t", 2);
      const std::size_t end = first.find_first_of(" \t\n", start == std::string::npos ? 2 : start);
      if (start == std::string::npos || end == std::string::npos) return {};
      const std::string interpreter = first.substr(start, end - start);
      // The interpreter path is checked as written, relative to the working directory when it has
      // no leading slash.
      if (::access(interpreter.c_str(), X_OK) != 0) return "bad_interpreter";
    }
    return {};
  };
  // A name with a slash is used as given, with no PATH search, as exec does.
  if (program.find('/') != std::string::npos) return check(program);
  const char* path = std::getenv("PATH");
  // The directories searched when PATH is unset.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // A problem other than not_found from an earlier directory wins over not_found from later ones.
  // With PATH "/a:/b", a non-executable /a/prog and no /b/prog, the answer is "permission_denied".
  // A runnable candidate anywhere still returns empty at once.
  std::string first_problem = "not_found";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry (a leading, trailing or doubled colon) stands for the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    const std::string problem = check(candidate);
    if (problem.empty()) return {};
    if (first_problem == "not_found") first_problem = problem;
    // The last entry has been tried, so the search ends with the best problem it found.
    if (colon == std::string_view::npos) return first_problem;
    dirs.remove_prefix(colon + 1);
  }
}

// A marker label as harnex takes it: 1 to 64 ASCII letters, digits, '-'
// and '_'. Checked here too, so a label never reaches harnex as a second
// word or a second request line.
constexpr std::size_t max_marker_label_bytes = 64;
// Bytes are tested one at a time, so any non-ASCII byte, blank, newline or other punctuation makes
// the label invalid.
bool marker_label(std::string_view label) {
  return !label.empty() && label.size() <= max_marker_label_bytes &&
         std::all_of(label.begin(), label.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// A new id for a shared hidden terminal's control socket: "lcs_agent_",
// this process and a count of the clock, so two servers never pick the same.
std::string new_share_id(std::uint64_t count) {
  // count is next_share_, taken and advanced under mutex_, so two shares started by this process
  // differ even if the clock has not moved. The clock part keeps only the last six decimal digits
  // of steady_clock's tick count.
  return "lcs_agent_" + std::to_string(::getpid()) + "_" + std::to_string(count) + "_" +
         std::to_string(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) % 1000000);
}

// What harnex's word for a recording it could not create means.
std::string record_problem_text(std::string_view word) {
  // harnex's words for a refused recording, turned into the reason shown. A word not listed here
  // gets the generic last sentence.
  if (word == "record_file_exists") return "the file exists; a recording is only ever written to a new file";
  if (word == "record_file_symlink") return "the path is a symbolic link, which is never followed";
  if (word == "record_file_directory") return "the path is a directory";
  if (word == "record_no_directory") return "the directory it names does not exist";
  if (word == "record_no_permission") return "no permission to create a file there";
  if (word == "record_no_space") return "no space left on that file system";
  return "the file could not be created";
}

// Why a recording stopped, from harnex's word.
std::string record_stop_text(std::string_view word) {
  // The stop reasons MARK and screen replies carry, as described in MarkOutcome; any other word
  // gets the generic text.
  if (word == "record_disk_full") return "the disk is full";
  if (word == "record_write_failed") return "a write to the file failed";
  if (word == "record_behind") return "the writer fell too far behind";
  return "it could not go on";
}

// Takes start_problem's words and also an Ending's start_failure from harnex. An unknown word gets
// the generic sentence.
std::string start_problem_text(const std::string& problem) {
  if (problem == "not_found") return "no such program (argv[0]), directly or on PATH";
  if (problem == "not_executable") return "argv[0] is not a file that can be run (a directory?)";
  if (problem == "permission_denied") return "argv[0] may not be run (no execute permission)";
  if (problem == "bad_interpreter") return "the interpreter named on argv[0]'s #! line is missing";
  return "the program could not be run";
}

// Reads a tool's arguments against its rules, remembering the first problem.
class Arguments {
 public:
  // Any key not in `allowed` is complained about, its name cut to 64 bytes. object_ is a
  // reference, so the json must outlive the Arguments built on it.
  Arguments(const json& object, std::initializer_list<std::string_view> allowed) : object_(object) {
    for (const auto& [key, value] : object_.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        complain("unknown argument \"" + key.substr(0, 64) + "\"");
      }
    }
  }

  // ok() stays false once any problem was recorded. Handlers check it before using a value, since
  // a bad argument still yields a placeholder value.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  // Presence only: a key given as null still counts as present.
  bool has(const char* key) const { return object_.contains(key); }

  // An absent optional key, a wrong type and an overlong string all return "". Only the last two
  // record a problem, so callers must check ok() rather than test for an empty result.
  std::string text(const char* key, std::size_t max_bytes = 4096, bool required = true) {
    const auto* v = find(key, required);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      complain(std::string(key) + " must be a string");
      return {};
    }
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > max_bytes) {
      complain(std::string(key) + " is longer than " + std::to_string(max_bytes) + " bytes");
      return {};
    }
    return s;
  }

  // An empty array is refused. Callers that passed ok() may therefore use front() without another
  // check.
  std::vector<std::string> texts(const char* key, std::size_t max_items) {
    const auto* v = find(key, true);
    if (v == nullptr) return {};
    if (!v->is_array() || v->empty() || v->size() > max_items) {
      complain(std::string(key) + " must be an array of 1 to " + std::to_string(max_items) + " strings");
      return {};
    }
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        complain(std::string(key) + " must hold only strings");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // An integer in [low, high]; `fallback` when absent and not required.
  long integer(const char* key, long low, long high, std::optional<long> fallback = std::nullopt) {
    // The key is required only when there is no fallback. A bad value records a problem and
    // returns the fallback, or `low`, so later reads still see an in-range number. For example,
    // columns 600 with range 2..500 and fallback 80 returns 80, and ok() turns false. A float such
    // as 3.0 fails is_number_integer.
    const auto* v = find(key, !fallback);
    if (v == nullptr) return fallback.value_or(0);
    if (!v->is_number_integer() || v->get<long long>() < low || v->get<long long>() > high) {
      complain(std::string(key) + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
      return fallback.value_or(low);
    }
    return static_cast<long>(v->get<long long>());
  }

  // Never required; a wrong type records a problem and returns the fallback.
  bool boolean(const char* key, bool fallback = false) {
    const auto* v = find(key, false);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) {
      complain(std::string(key) + " must be true or false");
      return fallback;
    }
    return v->get<bool>();
  }

  // Only the first problem is kept, so the message a caller sees names the earliest one found:
  // unknown keys first, then the reads in call order.
  void complain(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }

 private:
  const json& object_;
  std::string problem_;

  // A missing key is a problem only when `required`; either way the result is null.
  const json* find(const char* key, bool required) {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) complain("missing argument " + std::string(key));
      return nullptr;
    }
    return &*it;
  }
};

// What a call waits for, from the arguments terminal_wait, terminal_type
// and terminal_keys share.
struct WaitSpec {
  // Compiled once by read_wait; find_match then runs it on each screen a wait reads.
  std::optional<std::regex> pattern;
  // Also picks the words of run_wait's progress notes.
  std::string condition;  // "pattern", "quiet", "exit"
  long quiet_ms = 0;
  long settle_ms = 0;
  // Used as is by run_wait to set its deadline from its own start.
  std::chrono::milliseconds timeout{default_wait_timeout_ms};
};

// The keys read_wait reads, spliced into the allowed list of each tool that calls it, so Arguments
// does not refuse them as unknown.
#define HARNEX_MCP_WAIT_ARGUMENTS "pattern", "case_insensitive", "settle_ms", "quiet_ms", "until_exit", "timeout_ms"

// The wait the arguments ask for; nothing when they ask for none (then a
// problem is recorded if `required`).
std::optional<WaitSpec> read_wait(Arguments& args, bool required) {
  // Every wait argument is read before any decision, so a wrong type or a value out of range is
  // reported even when the combination would also be refused.
  WaitSpec asked;
  const std::string pattern_text = args.has("pattern") ? args.text("pattern", 1024) : std::string();
  const bool case_insensitive = args.boolean("case_insensitive");
  asked.settle_ms = args.has("settle_ms") ? args.integer("settle_ms", 1, 10000) : 0;
  asked.quiet_ms = args.has("quiet_ms") ? args.integer("quiet_ms", 1, max_wait_timeout_ms) : 0;
  const bool until_exit = args.boolean("until_exit");
  asked.timeout = std::chrono::milliseconds(
      args.integer("timeout_ms", 1, max_wait_timeout_ms, default_wait_timeout_ms));
  // Counts the conditions given: pattern present, a quiet_ms above 0 (it cannot be 0 once read),
  // and until_exit true. For example, pattern together with until_exit true gives 2, which is
  // refused below.
  const int conditions = int{args.has("pattern")} + int{asked.quiet_ms > 0} + int{until_exit};
  // Any earlier problem ends here with nothing. HARNEX_MCP_TAKE_SESSION then checks ok() and
  // returns the problem before a caller dereferences the empty result.
  if (!args.ok()) return std::nullopt;
  // No wait was asked for, which is allowed for terminal_type and terminal_keys. An option that
  // only shapes a wait is still refused, so it is not silently ignored. until_exit false alone
  // counts as no wait.
  if (conditions == 0 && !required) {
    if (args.has("timeout_ms") || args.has("settle_ms") || args.has("case_insensitive")) {
      args.complain("timeout_ms, settle_ms and case_insensitive go with a wait: give pattern, quiet_ms or until_exit");
    }
    return std::nullopt;
  }
  if (conditions != 1) {
    args.complain("give exactly one of pattern, quiet_ms and until_exit (true)");
    return std::nullopt;
  }
  // settle_ms and case_insensitive only change how a pattern is matched, so they are refused with
  // quiet_ms or until_exit.
  if ((asked.settle_ms > 0 || case_insensitive) && !args.has("pattern")) {
    args.complain("settle_ms and case_insensitive go with pattern");
    return std::nullopt;
  }
  if (args.has("pattern")) {
    asked.condition = "pattern";
    // ECMAScript grammar, the library default; icase is added only when asked for.
    auto flags = std::regex::ECMAScript;
    if (case_insensitive) flags |= std::regex::icase;
    // std::regex reports a bad pattern by throwing; it goes no further than here.
    try {
      asked.pattern.emplace(pattern_text, flags);
    } catch (const std::regex_error&) {
      args.complain("pattern is not a valid regular expression in the dialect described (ECMAScript as of "
                    "1999: no look-behind, no named groups, no flags inside the pattern)");
      return std::nullopt;
    }
  } else {
    // With exactly one condition given and no pattern, a quiet_ms above 0 means quiet; otherwise
    // until_exit was the one given.
    asked.condition = asked.quiet_ms > 0 ? "quiet" : "exit";
  }
  return asked;
}

// The code is appended in parentheses unless the message already contains it. A message "refused"
// with code "person_typing" becomes "refused (person_typing)".
std::string describe(const Error& error) {
  std::string text = error.message;
  if (!error.code.empty() && text.find(error.code) == std::string::npos) text += " (" + error.code + ")";
  return text;
}

// Code points of a UTF-8 text (continuation bytes not counted).
std::size_t code_points(std::string_view text) {
  // Counts every byte that is not of the form 10xxxxxx. "é", two bytes, counts 1. matched_row_text
  // uses this count as the row's width in columns.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A row as a pattern sees it: its text, and on the cursor's row the blanks
// up to the cursor too (so "\$ $" finds a prompt waiting for input).
std::string matched_row_text(const Screen& screen, std::size_t row) {
  // Only the cursor's row is padded: its blanks up to the cursor come back, because Screen::lines
  // drops trailing blanks. A row "$" of width 1 with the cursor at column 2 becomes "$ ".
  std::string text = screen.lines[row];
  if (row == screen.cursor_row) {
    const std::size_t width = code_points(text);
    if (width < screen.cursor_column) text.append(screen.cursor_column - width, ' ');
  }
  return text;
}

// The first row of the first logical line (rows joined where one wrapped
// onto the next) that matches. With `before`, lines whose rows all equal
// the same rows of `before` are passed over: what was on the screen before
// the call's input never matches.
std::optional<std::size_t> find_match(const Screen& screen, const std::regex& pattern, const Screen* before) {
  // Walks logical lines: each outer pass starts at the row after the previous line's last row. The
  // first row of a line is the match's row, whatever row inside it matched.
  std::size_t row = 0;
  while (row < screen.lines.size()) {
    const std::size_t first = row;
    std::string line;
    // With no earlier screen, every line counts as changed, so anything already shown may match
    // (terminal_wait).
    bool changed = before == nullptr;
    for (;;) {
      // Rows are added only while the text is below the bound. The row that crosses it is still
      // added whole, and the trim below cuts the excess.
      if (line.size() < max_matched_line_bytes) line += matched_row_text(screen, row);
      // A row counts as changed when the earlier screen had fewer rows, its text differs, or the
      // cursor moved onto or off it. The last case changes the padding matched_row_text adds.
      if (before != nullptr &&
          (row >= before->lines.size() || before->lines[row] != screen.lines[row] ||
           (row == screen.cursor_row) != (row == before->cursor_row))) {
        changed = true;
      }
      // Screen::wrapped lists row indices, so this is a linear search for the current row.
      const bool wraps = std::find(screen.wrapped.begin(), screen.wrapped.end(), row) != screen.wrapped.end();
      ++row;
      // The logical line ends at a row that does not wrap, or at the last row even if that one is
      // marked as wrapping.
      if (!wraps || row >= screen.lines.size()) break;
    }
    if (line.size() > max_matched_line_bytes) line.resize(max_matched_line_bytes);
    // An unchanged line is never tested, even when it matches. The search goes on to later lines.
    if (changed && std::regex_search(line, pattern)) return first;
  }
  return std::nullopt;
}

// The rows as text, cut to the bound; whether a row was cut.
std::pair<json, bool> bounded_lines(const std::vector<std::string>& lines) {
  // Rows are converted with to_utf8_text before counting, so the bound applies to what is sent.
  // Each row costs its bytes plus one for its newline in the text form. The first row that takes
  // the total past the bound is left out, and so is every row after it.
  json out = json::array();
  std::size_t total = 0;
  for (const auto& line : lines) {
    std::string text = to_utf8_text(line);
    total += text.size() + 1;
    if (total > max_terminal_text_bytes) return {std::move(out), true};
    out.push_back(std::move(text));
  }
  return {std::move(out), false};
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

// A colour as a model reads it: the sixteen named, others by number or hex.
std::string colour_name(const std::string& colour, const char* fallback) {
  // Indexed by the colour numbers 0 to 15 as Screen's foreground and background give them.
  static constexpr const char* names[] = {"black",        "red",          "green",         "yellow",
                                          "blue",         "magenta",      "cyan",          "white",
                                          "bright black", "bright red",   "bright green",  "bright yellow",
                                          "bright blue",  "bright magenta", "bright cyan", "bright white"};
  // An empty colour is the terminal's default. The caller chooses the wording, because under
  // reverse video the default foreground and background trade places.
  if (colour.empty()) return fallback;
  if (colour[0] == '#') return colour;
  // "1" gives "red", "#ff8800" is kept as is, and "196" gives "colour 196". atoi returns 0 for
  // text that is not a number, which then reads as "black".
  const int index = std::atoi(colour.c_str());
  if (index >= 0 && index < 16) return names[index];
  return "colour " + colour;
}

// Styled runs as a model reads them: reverse video resolved (the colours
// the cells show), attributes as words, and the run's text when the row is
// one column per character.
json style_runs(const Screen& screen, std::string& text_form) {
  // Attribute words come out in this table's order, not in the order of the run's letters.
  static constexpr std::pair<char, const char*> words[] = {{'b', "bold"},      {'d', "dim"},   {'i', "italic"},
                                                           {'u', "underline"}, {'k', "blink"}, {'r', "reverse"},
                                                           {'h', "hidden"},    {'s', "strikethrough"}};
  json runs = json::array();
  // Rows are bounded by both vectors, so a styles vector longer than lines adds no runs.
  for (std::size_t row = 0; row < screen.styles.size() && row < screen.lines.size(); ++row) {
    const std::string& line = screen.lines[row];
    // An all-ASCII row has one byte per column, so a run's column and length can cut its text out
    // directly. Other rows get no "text" field.
    const bool simple = std::all_of(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
    for (const StyleRun& run : screen.styles[row]) {
      json attributes = json::array();
      std::string attribute_text;
      for (const auto& [letter, word] : words) {
        if (run.attributes.find(letter) == std::string::npos) continue;
        attributes.push_back(word);
        attribute_text += std::string(attribute_text.empty() ? "" : " ") + word;
      }
      const bool reverse = run.attributes.find('r') != std::string::npos;
      // With reverse video, the shown foreground is the stored background and the shown background
      // the stored foreground. Their defaults are named as "default background" and "default
      // foreground".
      const std::string foreground = reverse ? colour_name(run.background, "default background")
                                             : colour_name(run.foreground, "default");
      const std::string background = reverse ? colour_name(run.foreground, "default foreground")
                                             : colour_name(run.background, "default");
      json entry = {{"row", row}, {"column", run.column}, {"length", run.length}, {"attributes", attributes},
                    {"foreground", foreground}, {"background", background}};
      std::string shown;
      // substr clips at the end of the text. A run over the trailing blanks that Screen::lines
      // removed gives a shorter text, or an empty one when it starts past the end.
      if (simple && run.column < line.size()) shown = line.substr(run.column, run.length);
      if (simple) entry["text"] = shown;
      runs.push_back(std::move(entry));
      // Each run gives one line, such as "  row 2 columns 4-7: bold, red on default \"text\"".
      // With no attribute letters the word is "colour".
      text_form += "  row " + std::to_string(row) + " columns " + std::to_string(run.column) + "-" +
                   std::to_string(run.column + run.length - 1) + ": " +
                   (attribute_text.empty() ? std::string("colour") : attribute_text) + ", " + foreground + " on " +
                   background + (simple ? " \"" + to_utf8_text(shown) + "\"" : std::string()) + "\n";
    }
  }
  return runs;
}

// Only the fields that are set are added, so a running program's result carries none of them.
void add_ending(json& result, const Ending& ending) {
  if (ending.exit_code) result["exit_code"] = *ending.exit_code;
  if (ending.signal) result["signal"] = *ending.signal;
  if (!ending.start_failure.empty()) result["start_failure"] = ending.start_failure;
}

// One reason only, in this order: the start failure, then the signal, then the exit code.
std::string ending_text(const Ending& ending) {
  if (!ending.start_failure.empty()) return " (the command could not run: " + ending.start_failure + ")";
  if (ending.signal) return " (signal " + std::to_string(*ending.signal) + ")";
  if (ending.exit_code) return " (exit code " + std::to_string(*ending.exit_code) + ")";
  return {};
}

// A key name as the terminal model knows it, from the names models often
// use for the same key.
std::string canonical_key(const std::string& name) {
  // Tried again and again, so a stack of aliases turns into the terminal model's names.
  // "Control+Meta+x" becomes "Ctrl+Alt+x".
  static constexpr std::pair<std::string_view, std::string_view> modifiers[] = {
      {"Control+", "Ctrl+"}, {"Meta+", "Alt+"}, {"Option+", "Alt+"}};
  static constexpr std::pair<std::string_view, std::string_view> keys[] = {
      {"Return", "Enter"}, {"Esc", "Escape"},  {"Del", "Delete"},       {"PgUp", "PageUp"},
      {"PgDn", "PageDown"}, {"ArrowUp", "Up"}, {"ArrowDown", "Down"},   {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"}, {" ", "Space"}};
  std::string out;
  std::string_view rest = name;
  for (bool again = true; again;) {
    again = false;
    for (const auto& [alias, real] : modifiers) {
      // A prefix counts only when something follows it. "Control+" on its own is left as the key
      // name and fails encode_key later.
      if (rest.size() > alias.size() && rest.substr(0, alias.size()) == alias) {
        out += real;
        rest.remove_prefix(alias.size());
        again = true;
      }
    }
    // Real modifiers are copied to `out` and removed from `rest`, so an alias after them
    // ("Ctrl+Option+x") is still found on the next pass.
    for (const std::string_view real : {"Ctrl+", "Alt+", "Shift+"}) {
      if (rest.size() > real.size() && rest.substr(0, real.size()) == real) {
        out += real;
        rest.remove_prefix(real.size());
        again = true;
      }
    }
  }
  // A key alias replaces only the whole remaining name: "Control+Return" becomes "Ctrl+Enter", and
  // " " becomes "Space".
  for (const auto& [alias, real] : keys) {
    if (rest == alias) return out + std::string(real);
  }
  return out + std::string(rest);
}

// One character of more than one byte (UTF-8), typed as text.
bool single_character(const std::string& name) {
  // Two to four bytes, one code point and a non-ASCII lead byte. "é" qualifies and is typed as
  // text. A one-byte name such as "a" goes to the key encoder instead.
  return name.size() > 1 && name.size() <= 4 && code_points(name) == 1 &&
         (static_cast<unsigned char>(name[0]) & 0x80) != 0;
}

}  // namespace

// --- Sessions and their turns ------------------------------------------------

struct TerminalTools::Session {
  std::string name;
  // Only the holder of the turn may use it. The pointer itself never changes after add(), so
  // close_all and close may take it after cancelling `closing`.
  std::unique_ptr<Terminal> terminal;  // used by the holder of the turn only
  OutputStore output;                  // likewise
  // Empty until a page of terminal_output was given; after that, the row after the last one given.
  std::optional<std::uint64_t> next_page_row;  // where terminal_output goes on; turn holder only
  // Its descriptor is among the cancel descriptors of every wait and hand-over on the session. It
  // is cancelled before close takes the turn, so a waiting call lets go of the turn promptly.
  std::shared_ptr<Cancellation> closing;       // cancelled once terminal_close takes the session
  // The person's input count when the agent last heard of it; turn holder only.
  std::optional<std::uint64_t> person_seen;

  // Guards the ticket counters and the published fields below, which terminal_list reads without
  // taking a turn.
  std::mutex mutex;  // guards what follows
  std::condition_variable turn_changed;
  // A ticket lock. Each asker takes next_ticket and then waits until serving equals it, so turns
  // are given strictly in the order they were asked for.
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  // What terminal_list shows, published by each turn as it ends.
  std::string kind;
  // Copied from the terminal by each Turn::release. Until the first turn ends, it holds what add()
  // read.
  std::string state = "running";
  Ending ending;
  bool recording = false;      // terminal_start asked for a recording
  std::string recording_stop;  // why it stopped, once a MARK or a screen said so
  // Attached sessions start at 0, because add() is given no size for them. The first screen or
  // resize fills it in.
  unsigned columns = 0;  // 0: not known yet
  unsigned rows = 0;
};

namespace {

using Session = TerminalTools::Session;

// A session's turn, taken in the order asked for and held for the scope.
class Turn {
 public:
  // Blocks until every earlier ticket has been served. The turn is held until destruction.
  explicit Turn(Session& session) : session_(session) { acquire(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // held_ is false only between the release and acquire inside yield().
  ~Turn() {
    if (held_) release();
  }

  // Lets the calls that asked for the turn meanwhile go first.
  void yield() {
    bool others;
    {
      std::lock_guard lock(session_.mutex);
      // Others are waiting when tickets beyond the holder's have been handed out. With serving 3
      // and next_ticket 5, ticket 4 waits, so the holder releases and takes ticket 5, behind it.
      others = session_.next_ticket > session_.serving + 1;
    }
    if (!others) return;
    release();
    acquire();
  }

  // Records the terminal's size, for terminal_list.
  void set_size(unsigned columns, unsigned rows) {
    // Published under the session's mutex for terminal_list. Only the turn holder calls it.
    std::lock_guard lock(session_.mutex);
    session_.columns = columns;
    session_.rows = rows;
  }

 private:
  Session& session_;
  bool held_ = false;

  // Each holder's hold is bounded (a request's reply timeout, or a wait's
  // step), so the wait for the turn is too.
  void acquire() {
    std::unique_lock lock(session_.mutex);
    const std::uint64_t ticket = session_.next_ticket++;
    // Waits on the session's mutex, which is never held during a terminal request. A wait here
    // lasts as long as the turns queued ahead.
    session_.turn_changed.wait(lock, [&] { return session_.serving == ticket; });
    held_ = true;
  }
  // Publishes the terminal's state and ending before advancing serving, while still the only user
  // of the terminal. The next holder and terminal_list then see the latest values.
  void release() {
    {
      std::lock_guard lock(session_.mutex);
      session_.state = session_.terminal->state();
      session_.ending = session_.terminal->ending();
      ++session_.serving;
      held_ = false;
    }
    // Notifies after unlocking, so the woken waiters do not block at once on the mutex.
    session_.turn_changed.notify_all();
  }
};

// Moves the terminal's newly taken output into the session's store, where raw terminal_output
// finds it later.
void collect(Session& session) { session.output.append(session.terminal->take_output()); }

// Output is collected first, so what the terminal printed before the failure stays for
// terminal_output.
ToolResult failed(Session& session, const Error& error) {
  collect(session);
  // A cancel caused by terminal_close gets its own text. A client cancel is handled by the callers
  // before they reach here.
  if (error.kind == ErrorKind::Cancelled && session.closing->cancelled()) {
    return invalid(session.name + ": the session was closed by terminal_close while this call waited");
  }
  if (error.code == "person_typing") {
    return invalid(session.name + ": person_typing: the person is typing in this terminal, so this input was "
                   "refused and not typed (nor anything of it). Wait until they stop (terminal_wait quiet_ms 1000) "
                   "and send it again.");
  }
  if (error.code == "person_has_control") {
    return invalid(session.name + ": person_has_control: the person has the keyboard (terminal_ask_person is "
                   "waiting for them to give it back), so this input was refused and not typed.");
  }
  std::string text = session.name + ": " + describe(error);
  const std::string state = session.terminal->state();
  // A request that failed because the program ended says so, with the exit code or signal, rather
  // than only the transport's error.
  if (state != "running") text += " (the session is " + state + ending_text(session.terminal->ending()) + ")";
  return invalid(std::move(text));
}

// Whether the person typed since the agent last heard (the count grew), and
// the count is then heard. Never says what they typed: only the count is
// read, and harnex leaves hand-overs out of it.
bool person_typed_since(Session& session, const Screen& screen) {
  // With no count on the screen, nothing is known and the last count seen is kept. The first count
  // seen sets the baseline and reports nothing. With person_seen 10 and a screen count of 14, the
  // answer is true and 14 becomes the baseline.
  if (!screen.person_input_bytes) return false;
  const bool grew = session.person_seen && *screen.person_input_bytes > *session.person_seen;
  session.person_seen = screen.person_input_bytes;
  return grew;
}

constexpr std::string_view person_typed_text = "the person typed in this terminal since your last call\n";

ToolResult screen_result(Session& session, Turn& turn, const Screen& screen, json extra, std::string headline,
                         bool styles, bool person_typed = false) {
  // Output and size are taken while the turn is held, before the text is built, so terminal_list
  // and terminal_output see this screen's effects.
  collect(session);
  turn.set_size(screen.columns, screen.rows);
  const Ending ending = session.terminal->ending();
  auto [lines, truncated] = bounded_lines(screen.lines);
  const std::string state = session.terminal->state();
  std::string text = std::move(headline);
  text += "[" + std::to_string(screen.columns) + "x" + std::to_string(screen.rows) + ", cursor row " +
          std::to_string(screen.cursor_row) + " column " + std::to_string(screen.cursor_column) +
          (screen.cursor_visible ? "" : " (hidden)") + ", alternate screen " + yes_no(screen.alternate_screen) +
          (screen.bracketed_paste ? ", bracketed paste on" : "") + ", " + state + ending_text(ending) +
          (truncated ? ", rows cut at 64 KiB" : "") + "]\n";
  // Trailing empty rows say nothing in the text form; the structured form has every row.
  std::size_t shown = lines.size();
  while (shown > 0 && lines[shown - 1].get_ref<const std::string&>().empty()) --shown;
  for (std::size_t i = 0; i < shown; ++i) text += lines[i].get_ref<const std::string&>() + "\n";
  json result = {{"session", session.name}, {"state", state}};
  // The caller's extra fields come after session and state, so they are merged over those two.
  for (auto& [key, value] : extra.items()) result[key] = value;
  add_ending(result, ending);
  // person_typed_since runs first in every case, so the count is brought up to date even when the
  // caller already knows the person typed.
  if (person_typed_since(session, screen) || person_typed) {
    result["person_typed"] = true;
    text.insert(0, person_typed_text);
  }
  if (!screen.recording_stopped.empty()) {
    bool news = false;
    {
      std::lock_guard lock(session.mutex);
      // Only the first stop reason is kept and reported. Later screens saying the same are news no
      // more.
      news = session.recording_stop.empty();
      if (news) session.recording_stop = screen.recording_stopped;
    }
    // Said once; terminal_list keeps saying it.
    if (news) {
      result["recording_stopped"] = screen.recording_stopped;
      text.insert(0, "the recording of this terminal stopped (" + screen.recording_stopped + ": " +
                         record_stop_text(screen.recording_stopped) +
                         "); the file keeps what was written before, and the session goes on\n");
    }
  }
  result["columns"] = screen.columns;
  result["rows"] = screen.rows;
  result["cursor_row"] = screen.cursor_row;
  result["cursor_column"] = screen.cursor_column;
  result["cursor_visible"] = screen.cursor_visible;
  result["alternate_screen"] = screen.alternate_screen;
  result["application_cursor_keys"] = screen.application_cursor_keys;
  result["bracketed_paste"] = screen.bracketed_paste;
  result["lines"] = std::move(lines);
  result["wrapped"] = screen.wrapped;
  result["truncated"] = truncated;
  // Styles are shown only when asked for. When asked for but absent, the text says why, while the
  // structured form simply leaves them out.
  if (styles && screen.has_styles) {
    std::string styled_text;
    result["styles"] = style_runs(screen, styled_text);
    if (!styled_text.empty()) text += "styled runs:\n" + styled_text;
  } else if (styles) {
    text += "(no styles: this harnex does not report them)\n";
  }
  return {std::move(text), std::move(result), false, false};
}

struct WaitOutcome {
  // One of "matched", "settled", "exited", "timeout"; wait_headline and wait_extra show it as is.
  const char* reason = "timeout";
  std::optional<std::size_t> matched_row;
  // Empty for a match that needed no settling. True when settle_ms passed with no output, false
  // when the wait ended by exit or timeout first.
  std::optional<bool> settled;  // for a match asked to settle
  Screen screen;
};

// Runs a wait on the session whose turn is held. With `before` (the screen
// before the call's own input), what was already on the screen never
// matches. Errors: the terminal's, Cancelled (by the client or by
// terminal_close).
Result<WaitOutcome> run_wait(Session& session, Turn& turn, const WaitSpec& asked, const CallControl& control,
                             const Screen* before, bool styles) {
  Terminal& terminal = *session.terminal;
  const auto start = Clock::now();
  const auto deadline = start + asked.timeout;
  // The session's own closing descriptor is always in the list, and the client's is added when the
  // call can be cancelled. Either one ends a WAIT early.
  std::vector<int> cancel_fds{session.closing->fd()};
  if (control.cancellation) cancel_fds.push_back(control.cancellation->fd());
  auto next_progress = start + progress_interval;
  // Quiet time is measured from the last change of the output count, starting at the wait's start.
  // A quiet wait therefore lasts at least quiet_ms, even if the terminal had been silent for long
  // before.
  std::uint64_t last_count = terminal.output_count();
  auto last_output = start;
  const auto since = [](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t); };
  // The first screen comes from POLL, without waiting, so a match or a quiet period that already
  // holds ends the wait at once.
  Result<Screen> current = terminal.poll_screen(styles);
  for (;;) {
    if (!current) return current.error();
    const auto now = Clock::now();
    if (terminal.output_count() != last_count) {
      last_count = terminal.output_count();
      last_output = now;
    }
    std::optional<std::size_t> matched;
    if (asked.pattern) matched = find_match(*current, *asked.pattern, before);
    const auto quiet_for = since(last_output);
    // A pattern match wins at once without settle_ms. With settle_ms, it wins once that long has
    // passed since the last output.
    if (matched && (asked.settle_ms == 0 || quiet_for.count() >= asked.settle_ms)) {
      WaitOutcome out{"matched", matched, std::nullopt, std::move(*current)};
      if (asked.settle_ms > 0) out.settled = true;
      return out;
    }
    if (asked.quiet_ms > 0 && quiet_for.count() >= asked.quiet_ms) {
      return WaitOutcome{"settled", std::nullopt, std::nullopt, std::move(*current)};
    }
    // An ended program ends every kind of wait. A pending match is still reported, marked as not
    // settled.
    if (terminal.state() != "running") {
      if (matched) return WaitOutcome{"matched", matched, false, std::move(*current)};
      return WaitOutcome{"exited", std::nullopt, std::nullopt, std::move(*current)};
    }
    // Rounding up keeps a deadline less than a millisecond away from looking already past.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (left <= 0ms) {
      // A match that had not settled in time is still a match; it says so.
      if (matched) return WaitOutcome{"matched", matched, false, std::move(*current)};
      return WaitOutcome{"timeout", std::nullopt, std::nullopt, std::move(*current)};
    }
    // The step never passes the deadline, the quiet time still needed, or the settle time still
    // needed. With quiet_ms 1000 and 900 ms of quiet so far, the step is 100 ms rather than 250.
    auto step = std::min<std::chrono::milliseconds>(left, wait_step);
    if (asked.quiet_ms > 0) step = std::min(step, std::chrono::milliseconds(asked.quiet_ms) - quiet_for);
    // Reached only when settle_ms is above 0, since a match with no settling already returned.
    // With settle_ms 500 and 300 ms of quiet, the step is 200 ms.
    if (matched) step = std::min(step, std::chrono::milliseconds(asked.settle_ms) - quiet_for);
    // At most one note per pass. next_progress then moves on by one interval, so a late pass does
    // not send a burst of notes.
    if (control.progress && now >= next_progress) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      const std::string what = matched ? "the screen to settle after the match"
                               : asked.condition == "pattern" ? "pattern"
                               : asked.condition == "quiet"   ? "the screen to go quiet"
                                                             : "the program to exit";
      control.progress("waiting for " + what + ", " + std::to_string(seconds) + " s");
      next_progress += progress_interval;
    }
    if (control.progress) {
      // Keeps the next progress note on time, even during a long quiet or settle step.
      step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(next_progress - now));
    }
    // A computed step can round to 0, or go negative when the quiet time passed between readings.
    // The floor keeps each WAIT at least 1 ms.
    step = std::max(step, 1ms);
    // Each step gives the turn to calls that queued for it. After the yield the state may have
    // changed: another call may have typed, or terminal_close may have cancelled the session.
    turn.yield();
    // Checked after the yield, because the turn may have been given to terminal_close's queued
    // close. Waiting again would then use a terminal being closed.
    if (control.cancelled() || session.closing->cancelled()) {
      return harnex_client::detail::make_error(ErrorKind::Cancelled, "the wait was cancelled");
    }
    // A Cancelled or other error from this WAIT is returned at the top of the next pass.
    current = terminal.wait_screen(step, styles, cancel_fds);
  }
}

// Only the fields the outcome has are set, so a timeout gives just {"reason":"timeout"}.
json wait_extra(const WaitOutcome& outcome) {
  json extra = {{"reason", outcome.reason}};
  if (outcome.matched_row) extra["matched_row"] = *outcome.matched_row;
  if (outcome.settled) extra["settled"] = *outcome.settled;
  return extra;
}

// For example, "matched at row 3 (the screen had not settled) " or "timeout after 30000 ms ". The
// trailing blank separates the headline from the screen's bracket line.
std::string wait_headline(const WaitOutcome& outcome, const WaitSpec& asked) {
  std::string headline = outcome.reason;
  if (outcome.matched_row) headline += " at row " + std::to_string(*outcome.matched_row);
  if (outcome.settled && !*outcome.settled) headline += " (the screen had not settled)";
  if (std::string_view(outcome.reason) == "timeout") headline += " after " + std::to_string(asked.timeout.count()) + " ms";
  return headline + " ";
}

}  // namespace

TerminalTools::TerminalTools(ToolsConfig config) : config_(std::move(config)) {
  // The regular-expression compiler narrows characters through the locale's
  // ctype facet, which fills a shared cache on first use; filling it here,
  // before calls run at once, leaves the calls only reading it.
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (int c = 0; c < 256; ++c) static_cast<void>(ctype.narrow(static_cast<char>(c), '\0'));
}

// The sessions are closed here as well, so an object destroyed without close_all leaves no
// terminal running.
TerminalTools::~TerminalTools() { close_all(); }

// The registry is swapped out under mutex_ first, so no new call finds these sessions while they
// are being closed.
void TerminalTools::close_all() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [name, session] : sessions) {
    // Cancelling before taking the turn makes a wait that holds or queues for the turn give up
    // within one step, so the turn comes to this loop soon. close(false) ends hidden terminals and
    // only forgets attached ones.
    session->closing->cancel();
    Turn turn(*session);
    static_cast<void>(session->terminal->close(false));
  }
}

std::optional<ToolResult> TerminalTools::call(std::string_view name, const json& arguments,
                                              const CallControl& control) {
  using Handler = ToolResult (TerminalTools::*)(const json&, const CallControl&);
  // The tool names the protocol layer sends, each mapped to its member handler.
  static constexpr std::pair<std::string_view, Handler> handlers[] = {
      {"terminal_start", &TerminalTools::start},   {"terminal_attach", &TerminalTools::attach},
      {"terminal_type", &TerminalTools::type},     {"terminal_keys", &TerminalTools::keys},
      {"terminal_screen", &TerminalTools::screen}, {"terminal_wait", &TerminalTools::wait},
      {"terminal_output", &TerminalTools::output}, {"terminal_resize", &TerminalTools::resize},
      {"terminal_close", &TerminalTools::close},   {"terminal_list", &TerminalTools::list},
      {"terminal_mark", &TerminalTools::mark},     {"terminal_ask_person", &TerminalTools::ask_person},
  };
  for (const auto& [tool, handler] : handlers) {
    if (tool == name) return (this->*handler)(arguments, control);
  }
  // An unknown tool name gives nothing rather than an error result, so the caller can answer it as
  // an unknown tool.
  return std::nullopt;
}

// The shared pointer keeps the session alive for a call even after terminal_close or close_all
// removes it from the registry.
std::shared_ptr<Session> TerminalTools::find(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(name);
  return found == sessions_.end() ? nullptr : found->second;
}

// `text` is expected to end inside an open parenthesis, for example "started (80x24, session". The
// name and ")" are appended, giving "started (80x24, session t3)", and then `text_after`.
ToolResult TerminalTools::add(std::unique_ptr<Terminal> terminal, unsigned columns, unsigned rows, json result,
                              std::string text, bool recording, std::optional<std::uint64_t> person_seen,
                              std::string text_after) {
  auto session = std::make_shared<Session>();
  session->terminal = std::move(terminal);
  // Each session needs a descriptor for its closing signal. When none is left, the new terminal is
  // closed, so it does not run unseen.
  session->closing = Cancellation::make();
  if (!session->closing) {
    static_cast<void>(session->terminal->close(false));
    return invalid("no descriptor is left for a new session");
  }
  session->kind = std::string(session->terminal->kind());
  session->state = session->terminal->state();
  session->columns = columns;
  session->rows = rows;
  session->recording = recording;
  session->person_seen = person_seen;
  // Output the terminal printed while starting or attaching is kept for terminal_output.
  collect(*session);
  std::lock_guard lock(mutex_);
  // Checked again under the lock: another start may have added a session since start() checked,
  // and terminal_attach checks nowhere else.
  if (sessions_.size() >= max_sessions) {
    static_cast<void>(session->terminal->close(false));
    return invalid("too many open sessions (" + std::to_string(max_sessions) + "); close one first");
  }
  // Names come from a counter that only grows, so a closed session's name is never reused.
  session->name = "t" + std::to_string(next_name_++);
  result["session"] = session->name;
  sessions_.emplace(session->name, session);
  return {text + " " + session->name + ")" + text_after, std::move(result), false, false};
}

// Finds the session named by the "session" argument and takes its turn, or
// says why not.
#define HARNEX_MCP_TAKE_SESSION(args, session_var, turn_var)                                              \
  const std::string session_name_ = (args).text("session", 64);                                          \
  if (!(args).ok()) return invalid((args).problem());                                                     \
  const auto session_var = find(session_name_);                                                          \
  if (!session_var) return invalid("no open session named \"" + session_name_ + "\" (closed, or never started)"); \
  Turn turn_var(*session_var);                                                                            \
  if (control.cancelled()) return cancelled_result();                                                    \
  if (session_var->closing->cancelled()) {                                                                \
    return invalid("no open session named \"" + session_name_ + "\" (closed by terminal_close meanwhile)"); \
  }

ToolResult TerminalTools::start(const json& arguments, const CallControl&) {
  // "share" is read later than the others, which is why ok() is checked a second time below.
  Arguments args(arguments, {"argv", "columns", "rows", "record", "record_input", "share"});
  HiddenStart request;
  request.harnex = config_.harnex;
  request.argv = args.texts("argv", 256);
  request.columns = static_cast<unsigned>(args.integer("columns", 2, 500, 80));
  request.rows = static_cast<unsigned>(args.integer("rows", 2, 200, 24));
  request.record = args.has("record") ? args.text("record", 4096) : std::string();
  request.record_input = args.boolean("record_input");
  if (!args.ok()) return invalid(args.problem());
  // record was given, but as "" or with a NUL byte, which no file path can hold.
  if (args.has("record") && (request.record.empty() || request.record.find('\0') != std::string::npos)) {
    return invalid("record must name a file (a path without NUL bytes)");
  }
  if (request.record_input && request.record.empty()) return invalid("record_input goes with record");
  // The share id takes its count under mutex_, since calls run on several threads.
  if (args.boolean("share")) {
    std::lock_guard lock(mutex_);
    request.share_id = new_share_id(next_share_++);
  }
  if (!args.ok()) return invalid(args.problem());
  // front() is safe here: texts refuses an empty array and ok() passed.
  if (request.argv.front().empty()) return invalid("argv[0] must name a program");
  // The command is checked as exec would find it before harnex is started, so an obvious failure
  // costs no terminal.
  if (const std::string problem = start_problem(request.argv.front()); !problem.empty()) {
    return invalid("the command cannot start: " + problem + ": " + start_problem_text(problem));
  }
  {
    // An early refusal before starting anything. add() checks again, since starts run at the same
    // time.
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= max_sessions) {
      return invalid("too many open sessions (" + std::to_string(max_sessions) + "); close one first");
    }
  }
  {
    std::lock_guard lock(mutex_);
    // keep_reading_ remembers across calls that this harnex refused --keep-reading, so later
    // starts skip the first attempt.
    request.keep_reading = keep_reading_;
  }
  auto terminal = start_hidden(request);
  // Exit status 64 is harnex's usage error. The start is tried once more without keep_reading, and
  // that choice is remembered only if the retry works.
  if (!terminal && request.keep_reading && terminal.error().exit_status == 64) {
    // An older harnex: it reads the terminal when asked.
    request.keep_reading = false;
    terminal = start_hidden(request);
    if (terminal) {
      std::lock_guard lock(mutex_);
      keep_reading_ = false;
    }
  }
  if (!terminal) {
    const Error& e = terminal.error();
    constexpr std::string_view refused_recording = "cannot create the recording: ";
    // Exit status 73 with this stderr prefix means harnex refused to create the recording. The
    // word after the prefix is cut to 64 bytes and made valid UTF-8 before it is shown.
    if (e.exit_status == 73 && e.stderr_line.rfind(refused_recording, 0) == 0) {
      const std::string word = e.stderr_line.substr(refused_recording.size());
      return invalid("the recording cannot be made: " + to_utf8_text(word.substr(0, 64)) + ": " +
                     record_problem_text(word) + "; nothing was started");
    }
    // A usage error that remains after the retry, on a start that asked to share, is put down to
    // --share.
    if (!request.share_id.empty() && e.exit_status == 64) {
      return invalid("this harnex cannot share a hidden terminal (it has no --share); start it without share");
    }
    std::string text = "the terminal could not be started: " + describe(e);
    // 127 means harnex itself could not be run, so the text says where it was looked for.
    if (e.exit_status == 127 && !config_.harnex_looked_for.empty()) {
      text += "; harnex was looked for " + config_.harnex_looked_for + " (harnex-mcp --harnex <path> names it)";
    }
    return invalid(std::move(text));
  }
  const Ending ending = (*terminal)->ending();
  // harnex started, but the command did not. The terminal is closed and the start is refused with
  // the command's reason.
  if (!ending.start_failure.empty()) {
    static_cast<void>((*terminal)->close(false));
    return invalid("the command cannot start: " + ending.start_failure + ": " + start_problem_text(ending.start_failure));
  }
  json result = {{"session", ""}, {"kind", "hidden"}, {"state", (*terminal)->state()},
                 {"columns", request.columns}, {"rows", request.rows}};
  std::string recording;
  if (!request.record.empty()) {
    result["recording"] = true;
    result["record_input"] = request.record_input;
    recording = request.record_input ? ", recording output and echoed keys" : ", recording output";
  }
  std::string shared;
  std::optional<std::uint64_t> person_seen;
  if (!request.share_id.empty()) {
    const std::string command = attach_command(request.share_id);
    result["share_id"] = request.share_id;
    result["attach_command"] = command;
    shared = "; a person sees and types into it by running, in a terminal of theirs as the same user: " + command +
             " (Ctrl+] detaches)";
    // A shared terminal starts with a baseline of 0, so any input a person makes after attaching
    // is reported.
    person_seen = 0;  // a person can attach only from now on
  }
  return add(std::move(*terminal), request.columns, request.rows, std::move(result),
             "started (" + std::to_string(request.columns) + "x" + std::to_string(request.rows) + recording +
                 ", session",
             !request.record.empty(), person_seen, shared);
}

ToolResult TerminalTools::attach(const json& arguments, const CallControl&) {
  Arguments args(arguments, {"session_id"});
  const std::string id = args.text("session_id", 256);
  if (!args.ok()) return invalid(args.problem());
  auto terminal = attach_visible(id);
  if (!terminal) return invalid("cannot attach: " + describe(terminal.error()));
  // What the person typed before the agent came is not news to it.
  std::optional<std::uint64_t> person_seen;
  // A failed first poll leaves no baseline, and the first later screen sets it without reporting
  // anything.
  if (auto shown = (*terminal)->poll_screen(false); shown) person_seen = shown->person_input_bytes;
  json result = {{"session", ""}, {"kind", "attached"}, {"state", (*terminal)->state()}};
  // Size 0 x 0 marks it as not known until a screen or a resize says otherwise.
  return add(std::move(*terminal), 0, 0, std::move(result), "attached to the visible terminal (session", false,
             person_seen);
}

namespace {

// The bytes terminal_type sends: the text, as a bracketed paste when the
// program asked for pastes so marked and the caller allows it. A final
// line end goes after the paste, as the Enter key, so a command still runs.
std::pair<std::string, bool> typed_bytes(const std::string& text, bool program_wants_paste, bool allowed) {
  // Text is sent unchanged unless the program asked for bracketed paste and the caller did not
  // turn it off.
  if (!program_wants_paste || !allowed) return {text, false};
  std::string body = text;
  std::string line_end;
  // Only one final CR or LF is moved outside the paste. With "ls\n", the paste holds "ls" and "\n"
  // follows it, so the command runs.
  if (!body.empty() && (body.back() == '\r' || body.back() == '\n')) {
    line_end = std::string(1, body.back());
    body.pop_back();
  }
  // A text that is only a line end, or empty, is typed as it is, with no paste markers.
  if (body.empty()) return {text, false};
  // The end marker inside the text would end the paste early: it is taken out.
  for (std::size_t at; (at = body.find(paste_end)) != std::string::npos;) body.erase(at, paste_end.size());
  return {std::string(paste_start) + body + std::string(paste_end) + line_end, true};
}

}  // namespace

ToolResult TerminalTools::type(const json& arguments, const CallControl& control) {
  // bracketed_paste defaults to true: the paste is made whenever the program asks for one.
  Arguments args(arguments, {"session", "text", "bracketed_paste", "styles", HARNEX_MCP_WAIT_ARGUMENTS});
  const std::string text = args.text("text", max_text_argument_bytes);
  const bool paste_allowed = args.boolean("bracketed_paste", true);
  const bool styles = args.boolean("styles");
  const auto asked = read_wait(args, false);
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  // This screen serves three uses: the program's paste mode, the person-typed check, and the
  // wait's earlier screen, so that text already shown never matches.
  auto before = session->terminal->poll_screen(false);
  if (!before) return failed(*session, before.error());
  // Checked before typing, so the person's input is told apart from what this call is about to
  // send.
  const bool person_typed = person_typed_since(*session, *before);
  const auto [bytes, pasted] = typed_bytes(text, before->bracketed_paste, paste_allowed);
  if (auto typed = session->terminal->type(bytes); !typed) return failed(*session, typed.error());
  // Reports the bytes of the text given, not counting any paste markers that were added.
  json extra = {{"typed_bytes", text.size()}};
  if (pasted) extra["pasted"] = true;
  const std::string how = "typed " + std::to_string(text.size()) + " bytes" + (pasted ? " as a bracketed paste" : "");
  // Without a wait, the reply is short and carries no screen. Output is still collected for
  // terminal_output.
  if (!asked) {
    collect(*session);
    extra["session"] = session->name;
    extra["state"] = session->terminal->state();
    if (person_typed) extra["person_typed"] = true;
    return {(person_typed ? std::string(person_typed_text) : std::string()) + how, std::move(extra), false, false};
  }
  // Waits with `before`, so a pattern matches only lines that changed after the input.
  auto outcome = run_wait(*session, turn, *asked, control, &*before, styles);
  if (!outcome) {
    if (control.cancelled()) return cancelled_result();
    return failed(*session, outcome.error());
  }
  extra.update(wait_extra(*outcome));
  return screen_result(*session, turn, outcome->screen, std::move(extra), how + "; " + wait_headline(*outcome, *asked),
                       styles, person_typed);
}

ToolResult TerminalTools::keys(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "keys", "styles", HARNEX_MCP_WAIT_ARGUMENTS});
  const auto names = args.texts("keys", 256);
  const bool styles = args.boolean("styles");
  const auto asked = read_wait(args, false);
  // Checked here because key names are validated next; HARNEX_MCP_TAKE_SESSION checks again later.
  if (!args.ok()) return invalid(args.problem());
  // Runs of named keys (KEYS) and of characters typed as text, in order.
  std::vector<std::pair<bool, std::vector<std::string>>> groups;  // (is text, items)
  for (const auto& given : names) {
    const bool text = single_character(given);
    std::string name = text ? given : canonical_key(given);
    // Encoding with default modes serves only to validate the name. Nothing is typed if any name
    // is unknown, since this loop runs before the session is taken.
    if (!text && !term_screen::encode_key(name, term_screen::ScreenModes{})) {
      return invalid("unknown key \"" + to_utf8_text(given.substr(0, 64)) +
                     "\"; nothing was typed. A key is one character, or one of Enter Tab Backspace Escape Space Up "
                     "Down Left Right Home End PageUp PageDown Insert Delete F1..F12, with modifiers Ctrl+ Alt+ "
                     "Shift+ the key takes (Ctrl+ a letter or one of @[\\]^_? Space; Alt+ any key; Shift+ a letter, "
                     "Tab, and the cursor and function keys)");
    }
    // A new group starts whenever the kind changes. ["é","ü","Enter","ö"] becomes the text "éü",
    // the key Enter, then the text "ö", sent in that order.
    if (groups.empty() || groups.back().first != text) groups.emplace_back(text, std::vector<std::string>{});
    groups.back().second.push_back(std::move(name));
  }
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  std::optional<Screen> before;
  // The earlier screen is read only when a wait needs it. Without a wait, no person-typed check is
  // made.
  if (asked) {
    auto shown = session->terminal->poll_screen(false);
    if (!shown) return failed(*session, shown.error());
    before = std::move(*shown);
  }
  for (const auto& [text, items] : groups) {
    std::string joined;
    for (const auto& item : items) joined += item;
    // Text groups are joined and typed, so multibyte characters bypass the key encoder. Key groups
    // go as one KEYS request.
    auto typed = text ? session->terminal->type(joined) : session->terminal->keys(items);
    // Groups already sent stay typed; a failure stops the rest.
    if (!typed) return failed(*session, typed.error());
  }
  // Reads `before` after the keys were sent, but the count it checks was taken before they were.
  const bool person_typed = before && person_typed_since(*session, *before);
  json extra = {{"key_count", names.size()}};
  const std::string how = "pressed " + std::to_string(names.size()) + " keys";
  if (!asked) {
    collect(*session);
    extra["session"] = session->name;
    extra["state"] = session->terminal->state();
    return {how, std::move(extra), false, false};
  }
  auto outcome = run_wait(*session, turn, *asked, control, &*before, styles);
  if (!outcome) {
    if (control.cancelled()) return cancelled_result();
    return failed(*session, outcome.error());
  }
  extra.update(wait_extra(*outcome));
  return screen_result(*session, turn, outcome->screen, std::move(extra), how + "; " + wait_headline(*outcome, *asked),
                       styles, person_typed);
}

ToolResult TerminalTools::screen(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "styles"});
  const bool styles = args.boolean("styles");
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  auto shown = session->terminal->poll_screen(styles);
  if (!shown) return failed(*session, shown.error());
  // The empty headline starts the text with the bracketed summary line.
  return screen_result(*session, turn, *shown, json::object(), "", styles);
}

ToolResult TerminalTools::wait(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "styles", HARNEX_MCP_WAIT_ARGUMENTS});
  const bool styles = args.boolean("styles");
  const auto asked = read_wait(args, true);
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  // With no earlier screen, text already shown may match at once.
  auto outcome = run_wait(*session, turn, *asked, control, nullptr, styles);
  if (!outcome) {
    if (control.cancelled()) return cancelled_result();
    return failed(*session, outcome.error());
  }
  return screen_result(*session, turn, outcome->screen, wait_extra(*outcome), wait_headline(*outcome, *asked), styles);
}

ToolResult TerminalTools::output(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "raw", "from_row", "max_rows"});
  const bool raw = args.boolean("raw");
  // A plain number and a flag, not an optional: g++ -O2 takes the latter
  // for uninitialised where it is read.
  const bool from_row_given = args.has("from_row");
  // A negative from_row is refused by the range check, so the cast to a row number below is exact.
  const long from_row = from_row_given ? args.integer("from_row", 0, 1L << 62) : 0;
  const long max_rows = args.integer("max_rows", 1, max_page_rows, default_page_rows);
  // Paging options with raw are refused: raw output has no rows to page.
  if (raw && (from_row_given || args.has("max_rows"))) args.complain("from_row and max_rows page the rendered rows; raw gives bytes");
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  // POLL first, so what the terminal printed up to now is in both the history and the raw store.
  if (auto polled = session->terminal->poll(); !polled) return failed(*session, polled.error());
  collect(*session);
  if (!raw) {
    // Without from_row, paging goes on from the last page's end, or from row 0 the first time.
    const std::uint64_t first =
        from_row_given ? static_cast<std::uint64_t>(from_row) : session->next_page_row.value_or(0);
    auto page = session->terminal->history(first, static_cast<std::size_t>(max_rows));
    if (page) {
      json lines = json::array();
      std::string text;
      std::size_t total = 0;
      std::size_t kept = 0;
      for (const auto& line : page->lines) {
        std::string row = to_utf8_text(line);
        total += row.size() + 1;
        // At least one row is kept even past the byte bound, so a single huge row still lets the
        // paging move on.
        if (total > max_terminal_text_bytes && kept > 0) break;
        text += row + "\n";
        lines.push_back(std::move(row));
        ++kept;
      }
      // The next page starts after the rows actually returned, counted from the first row harnex
      // gave, which may be later than the row asked for.
      const std::uint64_t next = page->first_row + kept;
      session->next_page_row = next;
      // Rows given up before the page asked for starts: a first row older
      // than the oldest kept starts at the oldest.
      const std::uint64_t skipped = first < page->first_row ? page->first_row - first : 0;
      std::vector<unsigned> wrapped;
      // Only wrap marks for rows kept on this page remain, as indices into `lines`.
      for (const unsigned index : page->wrapped) {
        if (index < kept) wrapped.push_back(index);
      }
      json result = {{"session", session->name},
                     {"state", session->terminal->state()},
                     {"first_row", page->first_row},
                     {"next_row", next},
                     {"oldest_row", page->oldest_row},
                     {"top_row", page->top_row},
                     {"skipped_rows", skipped},
                     {"given_up_rows", page->given_up_rows},
                     {"lines", std::move(lines)},
                     {"wrapped", wrapped},
                     {"more", kept < page->lines.size() || page->lines.size() == static_cast<std::size_t>(max_rows)}};
      add_ending(result, session->terminal->ending());
      std::string headline = "rows " + std::to_string(page->first_row) + " to " + std::to_string(next) +
                             " (next_row " + std::to_string(next) + ")";
      if (skipped > 0) headline += "; " + std::to_string(skipped) + " older rows were given up before these";
      return {headline + "\n" + text, std::move(result), false, false};
    }
    // Any error but a harnex without history fails the call. Without history, paging falls back to
    // the raw output below.
    if (page.error().code != "not_supported") return failed(*session, page.error());
    // Paging options cannot be honoured without history, so they are refused rather than ignored.
    if (from_row_given || args.has("max_rows")) return invalid("this harnex keeps no history to page through; use raw");
  }
  auto taken = session->output.take();
  std::string text = taken.text;
  // The text form says how much older output was dropped from the store. The structured form gives
  // the count as a field.
  if (taken.truncated) text = "[older output cut: " + std::to_string(taken.dropped_bytes) + " bytes]\n" + text;
  json result = {{"session", session->name},
                 {"state", session->terminal->state()},
                 {"output", std::move(taken.text)},
                 {"truncated", taken.truncated},
                 {"dropped_bytes", taken.dropped_bytes}};
  return {std::move(text), std::move(result), false, false};
}

ToolResult TerminalTools::resize(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "columns", "rows"});
  const auto columns = static_cast<unsigned>(args.integer("columns", 2, 500));
  const auto rows = static_cast<unsigned>(args.integer("rows", 2, 200));
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  if (auto resized = session->terminal->resize(columns, rows); !resized) return failed(*session, resized.error());
  collect(*session);
  // Published only after the resize succeeded, so terminal_list shows the size the terminal has.
  turn.set_size(columns, rows);
  json result = {{"session", session->name}, {"state", session->terminal->state()}, {"columns", columns}, {"rows", rows}};
  return {"resized to " + std::to_string(columns) + "x" + std::to_string(rows), std::move(result), false, false};
}

ToolResult TerminalTools::mark(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "label"});
  const std::string label = args.text("label", 1024);
  // Checked before the turn is taken, so a bad label never waits in the queue or reaches harnex. A
  // type problem with the label skips this check and is reported by the macro below.
  if (args.ok() && !marker_label(label)) {
    return invalid("bad_marker_label: a label is 1 to 64 letters, digits, - and _ (no spaces); no marker was set");
  }
  HARNEX_MCP_TAKE_SESSION(args, session, turn);
  auto marked = session->terminal->mark(label);
  collect(*session);
  if (!marked) {
    const Error& e = marked.error();
    // harnex's refusals get texts saying what to do. Other errors go through failed(), which adds
    // the session's state.
    if (e.code == "not_recording") {
      return invalid(session->name + ": not_recording: this session records nothing" +
                     (session->terminal->kind() == "hidden" ? " (terminal_start takes record)" : "") +
                     "; no marker was set");
    }
    if (e.code == "bad_marker_label") return invalid(session->name + ": bad_marker_label: harnex refused the label");
    if (e.code == "invalid_command") return invalid(session->name + ": this harnex cannot set markers");
    return failed(*session, e);
  }
  // A stopped recording is recorded for terminal_list and reported as a failed call, though the
  // session itself is fine.
  if (!marked->written) {
    {
      std::lock_guard lock(session->mutex);
      session->recording_stop = marked->stop_reason;
    }
    return invalid(session->name + ": recording_stopped (" + marked->stop_reason + ": " +
                   record_stop_text(marked->stop_reason) +
                   "): the recording ended there and the file keeps what was written before; no marker was set; the "
                   "session goes on");
  }
  json result = {{"session", session->name}, {"state", session->terminal->state()}, {"label", label},
                 {"marked", true}};
  return {"marker " + label + " set in " + session->name + "'s recording", std::move(result), false, false};
}

std::string TerminalTools::attach_command(const std::string& share_id) const {
  const std::string& program = config_.harnex;
  std::string shown = "harnex";
  // A program named without a slash is shown as "harnex". A path is shown as is when every
  // character is plain, and single-quoted for a shell otherwise.
  if (program.find('/') != std::string::npos) {
    const bool plain = std::all_of(program.begin(), program.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("/._+-").find(c) != std::string_view::npos;
    });
    if (plain) {
      shown = program;
    } else {
      shown = "'";
      // Each quote inside is written as '\'', which closes, escapes and reopens the quoting:
      // /opt/my tools/harnex becomes '/opt/my tools/harnex'.
      for (const char c : program) shown += c == '\'' ? std::string("'\\''") : std::string(1, c);
      shown += "'";
    }
  }
  return shown + " --attach " + share_id;
}

ToolResult TerminalTools::ask_person(const json& arguments, const CallControl& control) {
  Arguments args(arguments, {"session", "timeout_ms"});
  // timeout_ms is optional here and falls back to default_handover_ms.
  const long timeout_ms = args.integer("timeout_ms", 1, max_handover_ms, default_handover_ms);
  std::shared_ptr<Session> session;
  {
    // The macro runs inside this block, so the turn is released at its end, before the hand-over
    // starts.
    HARNEX_MCP_TAKE_SESSION(args, found, turn);
    if (found->terminal->state() != "running") {
      return invalid(found->name + ": the program has ended; there is nothing to hand over");
    }
    // The socket never changes, but it is read under the turn along with the state check.
    if (found->terminal->control_socket().empty()) {
      return invalid(found->name + ": no person can reach this terminal: start it with terminal_start share true, "
                     "or attach to a person's visible terminal");
    }
    session = found;
  }
  // The hand-over holds no turn: while the person has the keyboard, other
  // calls on the session are served (input is refused by harnex).
  std::vector<int> cancel_fds{session->closing->fd()};
  // The same descriptors as a wait uses, so both terminal_close and a client cancel end the
  // hand-over.
  if (control.cancellation) cancel_fds.push_back(control.cancellation->fd());
  std::function<void(std::chrono::seconds)> progress;
  if (control.progress) {
    // Captures `control` by reference. That holds only while hand_over runs, which is inside this
    // call.
    progress = [&](std::chrono::seconds waited) {
      control.progress("waiting for the person, " + std::to_string(waited.count()) + " s");
    };
  }
  auto outcome = hand_over(session->terminal->control_socket(), std::chrono::milliseconds(timeout_ms), cancel_fds,
                           std::chrono::duration_cast<std::chrono::milliseconds>(progress_interval), progress);
  // A client cancel comes first, then a close by terminal_close, then a pending hand-over. Any
  // other error is described as it came.
  if (!outcome) {
    if (control.cancelled()) return cancelled_result();
    if (session->closing->cancelled()) {
      return invalid(session->name + ": the session was closed by terminal_close while this call waited");
    }
    if (outcome.error().code == "handover_pending") {
      return invalid(session->name + ": handover_pending: the person already has the keyboard for another hand-over");
    }
    return invalid(session->name + ": the hand-over failed: " + describe(outcome.error()));
  }
  // The turn is taken again only to read the screen that shows what the person left.
  Turn turn(*session);
  if (session->closing->cancelled()) {
    return invalid(session->name + ": the session was closed by terminal_close while this call waited");
  }
  auto shown = session->terminal->poll_screen(false);
  if (!shown) return failed(*session, shown.error());
  std::string headline;
  if (outcome->end == "given_back") headline = "the person gave the keyboard back";
  else if (outcome->end == "timeout") headline = "the hand-over timed out; the keyboard is yours again";
  else headline = "the program exited during the hand-over";
  // The outcome says only whether the person typed, never what.
  headline += outcome->person_typed ? " (the person typed; what, is never shown)\n" : " (the person typed nothing)\n";
  json extra = {{"handover_end", outcome->end}, {"person_typed", outcome->person_typed}};
  return screen_result(*session, turn, *shown, std::move(extra), headline, false);
}

ToolResult TerminalTools::close(const json& arguments, const CallControl&) {
  Arguments args(arguments, {"session", "end_session"});
  const bool end_session = args.boolean("end_session");
  const std::string name = args.text("session", 64);
  if (!args.ok()) return invalid(args.problem());
  std::shared_ptr<Session> session;
  {
    // Removed from the registry first, so calls arriving after this find no such session.
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(name);
    if (found == sessions_.end()) return invalid("no open session named \"" + name + "\" (closed, or never started)");
    session = found->second;
    sessions_.erase(found);
  }
  // A wait on the session ends now; calls queued for its turn find it closed.
  session->closing->cancel();
  // Waits for the current holder and any earlier tickets, which find `closing` cancelled and end
  // soon.
  Turn turn(*session);
  const bool attached = session->terminal->kind() == "attached";
  auto closed = session->terminal->close(end_session);
  // A hidden terminal is always ended. An attached one ends only when end_session asked for it,
  // else it is only forgotten.
  const bool ended = !attached || end_session;
  json result = {{"session", name}, {"ended", ended}};
  add_ending(result, session->terminal->ending());
  // A close that failed has still been removed from the registry; the result is an error that
  // carries the ending fields.
  if (!closed) {
    // Forgotten all the same: a session that cannot be closed cannot be used.
    return invalid(name + ": closed with an error: " + describe(closed.error()));
  }
  return {ended ? "closed session " + name : "detached from session " + name + "; the person's session goes on",
          std::move(result), false, false};
}

ToolResult TerminalTools::list(const json& arguments, const CallControl&) {
  // No keys are allowed, so any argument is refused.
  Arguments args(arguments, {});
  if (!args.ok()) return invalid(args.problem());
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex_);
    // Shared pointers are copied so each session's mutex is taken after mutex_ is released. A
    // session closed meanwhile may still appear once.
    for (const auto& [name, session] : sessions_) open.push_back(session);
  }
  json sessions = json::array();
  std::string text;
  for (const auto& session : open) {
    // Only the fields each turn published are read, never the terminal, so listing never waits for
    // a turn.
    std::lock_guard lock(session->mutex);
    json entry = {{"session", session->name}, {"kind", session->kind}, {"state", session->state}};
    add_ending(entry, session->ending);
    text += session->name + " " + session->kind + " " + session->state + ending_text(session->ending);
    if (session->recording) {
      entry["recording"] = session->recording_stop.empty() ? "on" : "stopped";
      if (!session->recording_stop.empty()) entry["recording_stopped"] = session->recording_stop;
      text += session->recording_stop.empty() ? ", recording" : ", recording stopped (" + session->recording_stop + ")";
    }
    // Size is left out while it is not known (0), as for an attached session before its first
    // screen.
    if (session->columns != 0) {
      entry["columns"] = session->columns;
      entry["rows"] = session->rows;
      text += " " + std::to_string(session->columns) + "x" + std::to_string(session->rows);
    }
    text += "\n";
    sessions.push_back(std::move(entry));
  }
  // The empty-list text is set before the visible launches are appended, so it can appear above
  // them.
  if (text.empty()) text = "no open sessions\n";
  json visible = json::array();
  // Up to max_listed_visible ids, from the same checks attach_visible makes.
  const auto ids = attachable_visible_sessions(max_listed_visible);
  if (!ids.empty()) text += "visible terminals to attach to (terminal_attach session_id):\n";
  for (const auto& id : ids) {
    visible.push_back(id);
    text += "  " + id + "\n";
  }
  json result = {{"sessions", std::move(sessions)}};
  if (!visible.empty()) result["visible"] = std::move(visible);
  return {std::move(text), std::move(result), false, false};
}

}  // namespace harnex_mcp
