/*
 * Checks the arguments of the screen request words, turns KEYS into terminal bytes, and writes the
 * screen and history replies as JSON objects that end with the exit members and the channel
 * counters. SessionScreen passes every observed terminal byte to a worker thread. observe_output
 * appends to a bounded backlog under mutex_. run takes chunks from it, feeds the model under
 * screen_mutex_ and stores the model's answers. Readers call catch_up first, so they see every
 * byte observed so far. SettleTimer decides when a SETTLE is answered, from the last output time,
 * the child's exit and the clock.
 */
#include "session/screen_requests.h"

#include <unistd.h>

#include <algorithm>

#include "session/base64url.h"
#include "session/json_object.h"
#include "term_screen/keys.h"

namespace harnex {

namespace {

using pty_core::fail;

// A key name that encode_key knows; its bytes do not depend on the modes'
// being known, only on their values, so default modes tell validity.
bool is_known_key(const RequestWord& word) {
  if (word.truncated()) return false;  // longer than any key name
  // Default modes are enough here because only whether the name encodes matters; encode_keys
  // encodes again with the live modes.
  return term_screen::encode_key(word.text, term_screen::ScreenModes{}).has_value();
}

// Plain decimal digits, fewer than 19 of them (below 10^18, far past any
// row a session reaches); nothing for anything else.
std::optional<std::uint64_t> row_number(const RequestWord& word) {
  // At most 18 digits keeps the value below 10^18, so value * 10 + digit cannot overflow 64 bits;
  // "007" gives 7, while "+7" and "" give nothing.
  if (word.truncated() || word.text.empty() || word.text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word.text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::uint16_t> settle_time(const RequestWord& word) {
  // Reuses the dimension scan gathered while the word streamed, so a '+' or leading zeros are
  // accepted; 0 and values above max_settle_milliseconds are refused.
  const auto value = word.dimension.value();
  if (!value || *value < 1 || *value > max_settle_milliseconds) return std::nullopt;
  return value;
}

}  // namespace

pty_core::Result<Request, SessionErrorCode> parse_screen_request(RequestKind kind,
                                                                 const RequestWords& words) {
  // Any kind that is not a screen word falls to the default and is refused as invalid_command.
  switch (kind) {
    case RequestKind::Screen:
      // words.count counts every word of the line, not just the kept ones, so "SCREEN styles x"
      // fails both tests.
      if (words.count == 1) return Request(ScreenRequest{});
      if (words.count == 2 && !words.kept[1].truncated() && words.kept[1].text == "styles") {
        return Request(ScreenRequest{true});
      }
      return fail(SessionErrorCode::InvalidCommand);
    case RequestKind::History: {
      // With exactly three words on the line, kept[1] and kept[2] exist, since at least four words
      // are kept.
      if (words.count != 3) return fail(SessionErrorCode::InvalidCommand);
      const auto first = row_number(words.kept[1]);
      const auto count = row_number(words.kept[2]);
      // The count is range-checked before the cast to 16 bits, so the cast loses nothing; 1000
      // passes, while 0 and 1001 are refused.
      if (!first || !count || *count < 1 || *count > max_history_request_rows) {
        return fail(SessionErrorCode::InvalidCommand);
      }
      return Request(HistoryRequest{*first, static_cast<std::uint16_t>(*count)});
    }
    case RequestKind::Keys: {
      // A line with no id or no key at all is an input error, as INPUT gives, and not a key error.
      if (words.count < 3) return fail(SessionErrorCode::InvalidInput);
      const RequestWord& id = words.kept[1];
      if (id.truncated() || !is_opaque_input_id(id.text)) {
        return fail(SessionErrorCode::InvalidInput);
      }
      // Uses the line's full word count: a 67th word means 65 keys and is refused here. Past this
      // check every word is kept, so kept.size() - 2 equals count - 2.
      if (words.count - 2 > max_keys_per_request) return fail(SessionErrorCode::InvalidKey);
      const std::size_t key_count = words.kept.size() - 2;
      // Every key must be whole and known. One bad key refuses the whole request, so nothing is
      // typed.
      if (!std::all_of(words.kept.begin() + 2, words.kept.end(), is_known_key)) {
        return fail(SessionErrorCode::InvalidKey);
      }
      return Request(KeysRequest{id.text, &words.kept[2], key_count});
    }
    case RequestKind::Settle: {
      if (words.count != 3) return fail(SessionErrorCode::InvalidCommand);
      const auto quiet = settle_time(words.kept[1]);
      // The two times are checked independently. A quiet time longer than the limit is accepted,
      // and then only the child's exit or the limit ends the wait.
      const auto limit = settle_time(words.kept[2]);
      if (!quiet || !limit) return fail(SessionErrorCode::InvalidCommand);
      return Request(SettleRequest{*quiet, *limit});
    }
    default:
      return fail(SessionErrorCode::InvalidCommand);
  }
}

std::optional<std::string> encode_keys(const KeysRequest& request,
                                       const term_screen::ScreenModes& modes) {
  std::string bytes;
  // Keys are encoded in request order and joined. Any truncated or unknown key drops the whole
  // result rather than giving a partial sequence.
  for (std::size_t i = 0; i < request.key_count; ++i) {
    const RequestWord& key = request.keys[i];
    if (key.truncated()) return std::nullopt;
    auto encoded = term_screen::encode_key(key.text, modes);
    if (!encoded) return std::nullopt;
    bytes += *encoded;
  }
  return bytes;
}

SessionLineFacts session_line_facts(const pty_posix::PosixPtySessionSnapshot& snapshot,
                                    const PollCounters& counters, PollLineKind kind) {
  // Only the state and the child's exit come from the snapshot; the counters and the line kind
  // come from the channel.
  return SessionLineFacts{snapshot.state, snapshot.child_exit, counters, kind};
}

void add_exit_members(JsonObject& object, const std::optional<pty_posix::ChildExit>& child_exit) {
  if (!child_exit) return;
  // A negative number is clamped to 0 before the unsigned cast, so it cannot wrap to a huge value.
  const auto number = static_cast<std::uint64_t>(std::max(child_exit->number, 0));
  // A signalled child gets only exitSignal; startFailure is only ever added next to exitCode.
  if (child_exit->kind == pty_posix::ChildExit::Kind::Signaled) {
    object.number("exitSignal", number);
    return;
  }
  object.number("exitCode", number);
  if (child_exit->start_failure) {
    object.text("startFailure", pty_posix::to_word(*child_exit->start_failure));
  }
}

namespace {

std::string lines_json(const std::vector<std::string>& rows) {
  JsonArray lines;
  // Each row's text is base64url-encoded, so control bytes or invalid UTF-8 in a row never reach
  // the JSON as text.
  for (const auto& line : rows) lines.text(base64url_encode(line));
  return lines.str();
}

std::string indexes_json(const std::vector<std::uint16_t>& indexes) {
  JsonArray array;
  for (const auto index : indexes) array.number(index);
  return array.str();
}

constexpr std::string_view attribute_letters = "bdiukrhs";  // bit 0 first

// Walks the bits from 0 upward, so 5 (bits 0 and 2) gives "bi" and 0 gives an empty word.
std::string attributes_word(std::uint8_t attributes) {
  std::string word;
  for (std::size_t bit = 0; bit < attribute_letters.size(); ++bit) {
    if ((attributes & (1u << bit)) != 0) word += attribute_letters[bit];
  }
  return word;
}

std::string colour_word(const term_screen::Colour& colour) {
  using Kind = term_screen::Colour::Kind;
  switch (colour.kind) {
    case Kind::Default:
      return "";
    case Kind::Palette:
      return std::to_string(colour.index);
    case Kind::Rgb: {
      constexpr std::string_view digits = "0123456789abcdef";
      std::string word = "#";
      // Each component becomes two lowercase hex digits, high nibble first: red 255, green 0, blue
      // 16 gives "#ff0010".
      for (const std::uint8_t part : {colour.red, colour.green, colour.blue}) {
        word += digits[part >> 4];
        word += digits[part & 15];
      }
      return word;
    }
  }
  // Reached only for a kind value outside the three cases.
  return "";
}

}  // namespace

std::string style_runs_json(const std::vector<term_screen::StyleRun>& runs) {
  JsonArray row;
  for (const auto& run : runs) {
    JsonArray entry;
    entry.number(run.column)
        .number(run.length)
        .text(attributes_word(run.attributes))
        .text(colour_word(run.foreground))
        .text(colour_word(run.background));
    // The entry is added as raw JSON, so a row is an array of arrays rather than of strings.
    row.raw(entry.str());
  }
  return row.str();
}

std::string history_event_json(const term_screen::HistoryRows& rows, std::size_t history_limit,
                               const SessionLineFacts& facts) {
  JsonObject object = session_event_object("history");
  object.boolean("ok", true)
      .text("state", pty_posix::to_word(facts.state))
      .number("firstRow", rows.first_row)
      .number("oldestRow", rows.oldest_row)
      .number("topRow", rows.top_row)
      .number("historyLimit", history_limit)
      .number("givenUpRowCount", rows.given_up_rows)
      .raw("lines", lines_json(rows.lines))
      .raw("wrapped", indexes_json(rows.wrapped));
  add_exit_members(object, facts.child_exit);
  add_session_counters(object, facts.counters, facts.kind);
  return object.str();
}

std::string screen_event_json(const term_screen::ScreenContents& contents,
                              const SessionLineFacts& facts, std::optional<bool> settled) {
  JsonObject object = session_event_object("screen");
  object.boolean("ok", true).text("state", pty_posix::to_word(facts.state));
  // "settled" is written only for a SETTLE answer; a plain SCREEN leaves the member out rather
  // than writing false.
  if (settled) object.boolean("settled", *settled);
  object.number("columns", contents.columns)
      .number("rows", contents.rows)
      .number("cursorRow", contents.cursor_row)
      .number("cursorColumn", contents.cursor_column)
      .boolean("cursorVisible", contents.modes.cursor_visible)
      .boolean("alternateScreen", contents.modes.alternate_screen)
      .boolean("applicationCursorKeys", contents.modes.application_cursor_keys)
      .boolean("bracketedPaste", contents.modes.bracketed_paste)
      .text("screenHash", term_screen::hash_hex(term_screen::screen_text_hash(contents.lines)))
      .raw("lines", lines_json(contents.lines))
      .number("topRow", contents.top_row)
      .number("oldestRow", contents.oldest_row)
      .raw("wrapped", indexes_json(contents.wrapped));
  // The styles member is left out when the contents carry no styles.
  if (!contents.styles.empty()) {
    JsonArray styles;
    for (const auto& row : contents.styles) styles.raw(style_runs_json(row));
    object.raw("styles", styles.str());
  }
  add_exit_members(object, facts.child_exit);
  add_session_counters(object, facts.counters, facts.kind);
  return object.str();
}

// If make_self_pipe gives nothing, replies_ready_ stays empty and the worker skips its
// notification writes.
SessionScreen::SessionScreen(std::uint16_t columns, std::uint16_t rows,
                             std::size_t history_limit)
    : size_(columns, rows),
      replies_ready_(make_self_pipe()),
      screen_(columns, rows, history_limit),
      worker_([this] { run(); }) {}

SessionScreen::~SessionScreen() {
  {
    // stop_ is set under mutex_, so the worker cannot miss it between its predicate check and its
    // wait. The worker empties the backlog before it returns, so join waits for every observed
    // byte to be parsed.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  worker_.join();
}

void SessionScreen::observe_output(std::string_view bytes) {
  // The time is recorded even for an empty read, and before any wait for room.
  last_output_ = Clock::now();
  if (bytes.empty()) return;
  {
    std::unique_lock lock(mutex_);
    // A full backlog is waited on until half of it is parsed, so a flood
    // wakes this thread once per half backlog, not once per chunk.
    if (backlog_bytes_ >= max_backlog_bytes) {
      room_.wait(lock, [&] { return backlog_bytes_ <= backlog_room_mark; });
    }
    // Room is checked before the chunk is appended, so one chunk may take the backlog past
    // max_backlog_bytes.
    backlog_.emplace_back(bytes);
    backlog_bytes_ += bytes.size();
    // observed_bytes_ only ever grows; catch_up compares it with parsed_bytes_.
    observed_bytes_ += bytes.size();
  }
  work_.notify_one();
}

void SessionScreen::run() {
  std::string chunk;
  for (;;) {
    bool room = false;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !backlog_.empty(); });
      if (backlog_.empty()) return;  // stopping, and everything is parsed
      chunk = std::move(backlog_.front());
      backlog_.pop_front();
      backlog_bytes_ -= chunk.size();
      // Whether there is room is decided under the lock and signalled after the lock is released.
      room = backlog_bytes_ <= backlog_room_mark;
    }
    // Only when a waiter's condition holds: a wake-up it would sleep through
    // again costs a flood a switch between threads per chunk.
    if (room) room_.notify_all();
    std::string replies;
    {
      // The model is fed outside mutex_, so observe_output can keep queueing while this chunk is
      // parsed; only readers of the model wait on screen_mutex_.
      std::lock_guard lock(screen_mutex_);
      screen_.feed(chunk);
      replies = screen_.take_replies();
    }
    bool caught_up = false;
    {
      std::lock_guard lock(mutex_);
      // parsed_bytes_ is advanced only after the chunk is fed. With 300 bytes observed and 200
      // parsed, catch_up keeps waiting until this 100-byte chunk is done.
      parsed_bytes_ += chunk.size();
      term_screen::Screen::keep_replies(replies_, replies);
      caught_up = parsed_bytes_ == observed_bytes_;
    }
    // Wakes catch_up, which waits on room_ for parsed to equal observed.
    if (caught_up) room_.notify_all();
    // A full pipe is readable already; a failed write loses no answer.
    if (!replies.empty() && replies_ready_) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(replies_ready_->write_end.get(), &byte, 1);
    }
  }
}

void SessionScreen::catch_up() {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is outstanding.
  room_.wait(lock, [&] { return parsed_bytes_ == observed_bytes_; });
}

void SessionScreen::resize(std::uint16_t columns, std::uint16_t rows) {
  // Waits first, so bytes observed before the resize are parsed at the old size. size_ keeps the
  // requested values, before clamping.
  catch_up();
  size_ = {columns, rows};
  std::lock_guard lock(screen_mutex_);
  screen_.resize(columns, rows);
}

term_screen::ScreenContents SessionScreen::contents(bool with_styles) {
  catch_up();
  std::lock_guard lock(screen_mutex_);
  return screen_.contents(with_styles);
}

term_screen::HistoryRows SessionScreen::history(std::uint64_t first, std::size_t count) {
  catch_up();
  std::lock_guard lock(screen_mutex_);
  return screen_.history(first, count);
}

// Unlike the other readers, this does not wait for the backlog.
std::size_t SessionScreen::history_limit() {
  std::lock_guard lock(screen_mutex_);
  return screen_.history_limit();
}

term_screen::ScreenModes SessionScreen::modes() {
  catch_up();
  std::lock_guard lock(screen_mutex_);
  return screen_.modes();
}

std::string SessionScreen::take_replies() {
  if (replies_ready_) {
    // Emptied before the answers are taken: answers stored after this
    // write a new byte, so none waits unseen.
    char bytes[64];
    // Reads until the non-blocking pipe gives nothing more, however many bytes the worker wrote.
    while (::read(replies_ready_->read_end.get(), bytes, sizeof bytes) > 0) {
    }
  }
  std::lock_guard lock(mutex_);
  return std::exchange(replies_, {});
}

SettleTimer::SettleTimer(const SettleRequest& request, Clock::time_point start)
    : start_(start),
      quiet_(std::chrono::milliseconds(request.quiet_milliseconds)),
      limit_(start + std::chrono::milliseconds(request.limit_milliseconds)) {}

SettleTimer::Clock::time_point SettleTimer::quiet_from(
    std::optional<Clock::time_point> last_output) const {
  // With no output yet, or with output before the request, the quiet time counts from start: with
  // start at 100 ms and the last output at 40 ms, it counts from 100.
  return last_output ? std::max(*last_output, start_) : start_;
}

SettleTimer::Verdict SettleTimer::verdict(std::optional<Clock::time_point> last_output,
                                          bool exited, Clock::time_point now) const {
  // Exit and quiet are tested before the limit, so reaching both at once is Settled: with quiet
  // 200, limit 200 and no output, the answer at 200 ms is Settled.
  if (exited || now >= quiet_from(last_output) + quiet_) return Verdict::Settled;
  if (now >= limit_) return Verdict::TimedOut;
  return Verdict::Waiting;
}

SettleTimer::Clock::time_point SettleTimer::next_check(
    std::optional<Clock::time_point> last_output) const {
  // With start 0, quiet 500, limit 2000 and the last output at 1800, the quiet time ends at 2300,
  // so the next check is at 2000.
  return std::min(quiet_from(last_output) + quiet_, limit_);
}

}  // namespace harnex
