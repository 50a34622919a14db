"""Drive a command through `harnex --persistent-session-json`.

Standard library only. One `Session` owns one harnex process: it writes one
request line at a time on harnex's standard input and reads the one JSON line
that answers it, so requests and replies never get out of step.

    with Session(["sh"]) as sh:
        sh.send("echo $((6*7))\\n")
        sh.expect(r"\\b42\\b", timeout=5)

Programs that draw a screen (`less`, `vim`, menus) are driven by what a
person would see: harnex keeps a terminal model behind the session.

    with Session(["less", "notes.txt"]) as pager:
        pager.expect_screen(r"^\(END\)|:$", timeout=5)
        screen = pager.keys("Down", "PageDown", settle=0.1)
        print(screen.text())
        pager.keys("q")

A session can keep running while nobody asks (`keep_reading=True`): harnex
then reads the terminal all the time, so the program never waits for the
client, and answers its terminal queries at once. What scrolled off the top
stays readable as text (`history()`), styles come on request
(`screen(styles=True)`), and once the command has ended the screen says how
(`exit_code`, `exit_signal`, `start_failure`).

    with Session(["make", "test"], keep_reading=True) as build:
        screen = build.settle(quiet=2, timeout=600)
        for row in build.history():
            print(row.number, row.text)
        print(screen.exit_code)

Waiting is done by harnex (`WAIT <milliseconds>`, `SETTLE <quiet> <limit>`):
the client never sleeps and never polls in a loop; a request followed by a
wait goes out in one write, so it costs one round trip. Every read of harnex's standard output has a
deadline, the caller's timeout or `reply_timeout`, so no call hangs.

Errors, all subclasses of `HarnexError`:
  - `Timeout` (also a `TimeoutError`): the pattern did not show up, or harnex
    did not answer, in time; `.seen` holds the unconsumed output so far.
  - `ChildExited`: the child has exited and the pattern can no longer come,
    or input was sent after the exit was seen; `.seen` as for `Timeout`.
  - `SessionEnded`: harnex itself is gone (end of its standard output or a
    broken pipe); `.exit_status` and `.stderr` (its one error line) say why.
  - `ProtocolError`: an error event (`.code`, e.g. "invalid_resize") or a
    line that is not the expected event (`.line`).
"""

import base64
import collections
import itertools
import json
import os
import re
import selectors
import signal
import subprocess
import time

__all__ = ["Session", "Screen", "StyleRun", "HistoryRow", "HarnexError", "Timeout",
           "ChildExited", "SessionEnded", "ProtocolError"]

# One INPUT carries at most this many bytes; harnex ends the session on a
# larger one, so `send` splits longer data into several requests.
MAX_INPUT_BYTES = 8192
# WAIT accepts 1 to 60000 milliseconds; longer waits are made of several.
MAX_WAIT_MS = 60000
# One KEYS request names at most this many keys; `keys` splits longer lists.
MAX_KEYS = 64
# One HISTORY request answers at most this many rows; `history` pages.
MAX_HISTORY_ROWS = 1000
# Extra time harnex gets to answer a WAIT beyond the time it was asked to
# wait: the reply is due the moment the wait ends, so this only matters when
# the machine is very busy.
WAIT_REPLY_GRACE = 1.0


class HarnexError(Exception):
    """Base of every error the client raises."""


class Timeout(HarnexError, TimeoutError):
    def __init__(self, message, seen=b""):
        super().__init__(message)
        self.seen = seen


class ChildExited(HarnexError):
    def __init__(self, message, seen=b""):
        super().__init__(message)
        self.seen = seen


class SessionEnded(HarnexError):
    def __init__(self, message, exit_status=None, stderr=""):
        detail = message
        if exit_status is not None:
            detail += f" (exit status {exit_status}"
            detail += f": {stderr})" if stderr else ")"
        super().__init__(detail)
        self.exit_status = exit_status
        self.stderr = stderr


class ProtocolError(HarnexError):
    def __init__(self, message, code=None, line=None):
        super().__init__(message)
        self.code = code
        self.line = line


class StyleRun(collections.namedtuple(
        "StyleRun", "row column length attributes foreground background")):
    """Cells of one row that share a style other than the default.

    attributes: letters in the order "bdiukrhs" (bold, dim, italic,
    underline, blink, reverse, invisible, strikethrough); reverse as the
    program set it. A colour is "" (the default), "0".."255" (a palette
    entry) or "#rrggbb".
    """

    @property
    def reverse(self):
        return "r" in self.attributes


class HistoryRow(collections.namedtuple("HistoryRow", "number text wraps")):
    """A kept row: its number (0 is the session's first top row), its text,
    and whether it runs on into the next row (it wrapped at the last
    column)."""


def _exit_members(obj, reply):
    obj.exit_code = reply.get("exitCode")
    obj.exit_signal = reply.get("exitSignal")
    obj.start_failure = reply.get("startFailure")


class Screen:
    """What the terminal shows, from a SCREEN or SETTLE reply.

    lines: exactly `rows` strings, each a row's text (trailing blanks
    removed); cursor_row, cursor_column: 0-based; hash: 16 hex digits that
    change when the text changes; settled: for a SETTLE, whether the screen
    went quiet (or the child exited) before the limit, else None.
    top_row: the number of the top row (rows are numbered from 0, the
    session's first top row); oldest_row: the oldest row `history` can still
    give; wrapped: indexes into `lines` of rows that run on into the next.
    styles: for `screen(styles=True)`, one list of StyleRun per row, else
    None. exit_code (0 to 255) or exit_signal (the signal number) once the
    command has ended, else None; start_failure: why it could not be
    executed ("not_found", "permission_denied", "not_executable",
    "bad_interpreter", "other"), else None.
    """

    def __init__(self, reply):
        self.columns = reply["columns"]
        self.rows = reply["rows"]
        self.cursor_row = reply["cursorRow"]
        self.cursor_column = reply["cursorColumn"]
        self.cursor_visible = reply["cursorVisible"]
        self.alternate_screen = reply["alternateScreen"]
        self.application_cursor_keys = reply["applicationCursorKeys"]
        self.bracketed_paste = reply["bracketedPaste"]
        self.hash = reply["screenHash"]
        self.lines = [_b64decode(line).decode("utf-8", "replace")
                      for line in reply["lines"]]
        self.settled = reply.get("settled")
        self.top_row = reply.get("topRow", 0)
        self.oldest_row = reply.get("oldestRow", 0)
        self.wrapped = list(reply.get("wrapped", ()))
        styles = reply.get("styles")
        self.styles = None if styles is None else [
            [StyleRun(row, *run) for run in runs] for row, runs in enumerate(styles)]
        _exit_members(self, reply)

    def text(self):
        """The rows joined by line feeds."""
        return "\n".join(self.lines)

    def logical_lines(self):
        """The rows with every wrapped row joined to the next: the lines as
        the program wrote them (a line still running on at the bottom
        ends there)."""
        joined, current = [], ""
        wrapped = set(self.wrapped)
        for index, line in enumerate(self.lines):
            current += line
            if index not in wrapped:
                joined.append(current)
                current = ""
        if current:
            joined.append(current)
        return joined

    def reversed_runs(self):
        """The runs shown in reverse video, each with its text: a list of
        (StyleRun, text), top to bottom. A menu's selected item, a focused
        button or a search hit is often shown only so. Needs styles."""
        if self.styles is None:
            raise ValueError("this screen was read without styles")
        found = []
        for runs in self.styles:
            for run in runs:
                if run.reverse:
                    line = self.lines[run.row]
                    found.append((run, line[run.column:run.column + run.length]))
        return found

    def search(self, regex):
        """The first row's match of a compiled str pattern, or None."""
        for line in self.lines:
            match = regex.search(line)
            if match is not None:
                return match
        return None

    def __repr__(self):
        return (f"Screen({self.columns}x{self.rows}, cursor=({self.cursor_row}, "
                f"{self.cursor_column}), hash={self.hash})")


def _b64encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def _b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Session:
    """A command running in a hidden terminal under harnex.

    command: the program and its arguments (a list of strings).
    harnex: path of the harnex binary; "harnex" is looked up on PATH.
    env: the environment of harnex and hence of the command (replaces the
        inherited one, as in `subprocess`); None inherits.
    reply_timeout: bound, in seconds, on every reply that is not a wait.
    encoding: how `send` encodes text and how text patterns see output.
    keep_reading: harnex reads the terminal all the time (--keep-reading):
        the program never waits for the client and its terminal queries are
        answered at once; output the client does not take in time is
        dropped, oldest first (`dropped_frame_count`), though the screen
        and the history have all of it.
    history_rows: how many rows scrolled off the top harnex keeps
        (--history-rows, 0 to 100000; harnex's default is 10000).
    """

    def __init__(self, command, *, harnex="harnex", env=None,
                 reply_timeout=5.0, encoding="utf-8", keep_reading=False,
                 history_rows=None):
        self.encoding = encoding
        self.reply_timeout = reply_timeout
        self.state = "running"
        self.input_byte_count = 0
        self.output_byte_count = 0
        self.frame_count = 0
        self.buffered_frame_count = 0
        self.dropped_frame_count = 0
        self.exit_status = None
        # How the command ended, from the last screen or history reply.
        self.exit_code = self.exit_signal = self.start_failure = None
        self.last_screen = None  # the Screen expect_screen matched
        self._buffer = b""
        self._pending = b""  # bytes read from harnex's stdout past the last line
        self._ids = itertools.count(1)
        self._broken = None  # why no further request may be sent
        try:
            self._proc = subprocess.Popen(
                [harnex, "--persistent-session-json",
                 *(["--keep-reading"] if keep_reading else []),
                 *(["--history-rows", str(int(history_rows))]
                   if history_rows is not None else []),
                 "--", *command],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=env, bufsize=0)
        except OSError as error:
            raise SessionEnded(f"harnex could not be started: {error.strerror}") from error
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._proc.stdout, selectors.EVENT_READ)
        try:
            started = self._read_event(time.monotonic() + reply_timeout)
            self._check_event(started, "started")
        except BaseException:
            self._kill()
            raise

    # -- context manager -------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        proc = getattr(self, "_proc", None)
        if proc is not None and proc.returncode is None:
            self._kill()

    # -- requests ----------------------------------------------------------

    def send(self, data, settle=None):
        """Type text (encoded with `encoding`) or bytes into the terminal.

        settle: seconds of quiet to wait for afterwards, in the same write
        as the (last) input; the Screen is then returned (see `settle`).

        Longer than 8192 bytes is sent as several inputs, with a POLL between
        them that moves what the terminal printed meanwhile into `buffer`:
        harnex reads the terminal only when asked, and a child whose output
        nobody reads stops reading its input. Returns the session's total
        input byte count. Raises ChildExited when the child's exit has
        already been seen (harnex would end the session on it).
        """
        if isinstance(data, str):
            data = data.encode(self.encoding)
        for start in range(0, max(len(data), 1), MAX_INPUT_BYTES):
            chunk = data[start:start + MAX_INPUT_BYTES]
            if not chunk:
                break
            if start > 0:
                self._absorb(self._request(b"POLL", "poll",
                                           time.monotonic() + self.reply_timeout))
            line = b"INPUT i%d %s" % (next(self._ids), _b64encode(chunk))
            if settle is not None and start + MAX_INPUT_BYTES >= len(data):
                return self._typed_then_settle(line, settle)
            self._typed(line)
        if settle is not None:
            return self.settle(settle)
        return self.input_byte_count

    def keys(self, *names, settle=None):
        """Type named keys ("Enter", "Up", "Ctrl+C", "Alt+f", "F5", "a", ...)
        in order, encoded as the program currently expects them. An unknown
        name raises ProtocolError with code "invalid_key" and types nothing
        of that request (of up to 64 keys). settle: as for `send`."""
        if not names:
            raise ValueError("no key named")
        for start in range(0, len(names), MAX_KEYS):
            chunk = names[start:start + MAX_KEYS]
            for name in chunk:
                if not isinstance(name, str) or not name or any(c.isspace() for c in name):
                    raise ValueError(f"not a key name: {name!r}")
            line = b"KEYS k%d %s" % (next(self._ids), " ".join(chunk).encode("utf-8"))
            if settle is not None and start + MAX_KEYS >= len(names):
                return self._typed_then_settle(line, settle)
            self._typed(line)
        return self.input_byte_count

    def screen(self, styles=False):
        """What the terminal shows now (everything printed so far); with
        `styles`, each row's style runs too (see Screen.reversed_runs)."""
        reply = self._request(b"SCREEN styles" if styles else b"SCREEN", "screen",
                              time.monotonic() + self.reply_timeout)
        return self._screen_of(reply)

    def history(self, first=0):
        """Iterate over the kept rows from row number `first` on (the
        history, then the screen's rows) as HistoryRow, one HISTORY request
        per 1000 rows, up to the newest row at the time of each request.
        Rows the bound gave up are skipped: the rows start at the oldest
        one kept."""
        while True:
            reply = self._request(b"HISTORY %d %d" % (first, MAX_HISTORY_ROWS), "history",
                                  time.monotonic() + self.reply_timeout)
            self._counters_of(reply)
            lines = reply.get("lines", [])
            if not lines:
                return
            first = reply["firstRow"]
            wrapped = set(reply.get("wrapped", ()))
            for index, text in enumerate(lines):
                yield HistoryRow(first + index,
                                 _b64decode(text).decode("utf-8", "replace"),
                                 index in wrapped)
            first += len(lines)

    def settle(self, quiet=0.1, timeout=10.0):
        """Wait until nothing was printed for `quiet` seconds, the child
        exited, or `timeout` passed, and return the Screen; `.settled` is
        False when the time ran out."""
        return self._screen_of(self._request(self._settle_line(quiet, timeout), "screen",
                                             self._wait_bound(timeout)))

    def expect_screen(self, pattern, timeout=10.0):
        """Wait until a row of the screen matches `pattern` (a str regular
        expression or a compiled one, searched row by row) and return the
        re.Match; the Screen is kept in `last_screen`. Each round is one write: a
        WAIT for new output and the SCREEN that follows it. Raises Timeout
        or ChildExited."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        current = self.screen()
        while True:
            match = current.search(regex)
            if match is not None:
                self.last_screen = current
                return match
            if self.state != "running":
                raise ChildExited(f"the child is {self.state} and the screen never "
                                  "matched", self._buffer)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Timeout(f"screen did not match within {timeout} s; it shows "
                              f"{current.text()[-200:]!r}", self._buffer)
            ms = min(max(int(remaining * 1000), 1), MAX_WAIT_MS)
            replies = self._pipelined([(b"WAIT %d" % ms, "poll"), (b"SCREEN", "screen")],
                                      time.monotonic() + ms / 1000 + WAIT_REPLY_GRACE)
            self._absorb(replies[0])
            current = self._screen_of(replies[1])

    def expect(self, pattern, timeout=10.0):
        """Wait until the output holds `pattern` and return the re.Match.

        pattern: a str or bytes regular expression, or a compiled one. A str
        pattern searches the output decoded with `encoding` (undecodable bytes
        as surrogate escapes); a bytes pattern searches the raw bytes. The
        output up to the end of the match is consumed; the rest stays for the
        next call. Raises Timeout or ChildExited with `.seen` set.
        """
        regex = re.compile(pattern) if isinstance(pattern, (str, bytes)) else pattern
        deadline = time.monotonic() + timeout
        while True:
            match = self._search(regex)
            if match is not None:
                return match
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Timeout(f"pattern not seen within {timeout} s; output ends "
                              f"{self._buffer[-80:]!r}", self._buffer)
            got, reply = self._wait(remaining)
            if not got and reply["state"] != "running":
                match = self._search(regex)
                if match is not None:
                    return match
                raise ChildExited(f"the child is {reply['state']} and the pattern "
                                  "was not seen", self._buffer)

    def read_until_idle(self, idle=0.2, timeout=10.0):
        """Return all output (buffered and new) once the terminal has been
        quiet for `idle` seconds or the child has exited. Raises Timeout
        (`.seen` holds the output) when output keeps coming for `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Timeout(f"output did not pause within {timeout} s", self._buffer)
            step = min(idle, remaining)
            got, reply = self._wait(step)
            if not got and (step == idle or reply["state"] != "running"):
                return self._take()

    def poll(self):
        """One POLL: return the buffered output and what the terminal has
        printed since, without waiting."""
        self._absorb(self._request(b"POLL", "poll",
                                   time.monotonic() + self.reply_timeout))
        return self._take()

    def wait_exit(self, timeout=10.0):
        """Wait until the child has exited; its output stays buffered.
        Returns the state ("exited" or "closed"). Raises Timeout."""
        deadline = time.monotonic() + timeout
        while self.state == "running":
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Timeout(f"the child did not exit within {timeout} s", self._buffer)
            self._wait(remaining)
        return self.state

    def resize(self, cols, rows):
        """Set the window size (columns 2 to 500, rows 2 to 200); a size out
        of range raises ProtocolError with code "invalid_resize"."""
        reply = self._request(b"RESIZE %d %d" % (cols, rows), "resize",
                              time.monotonic() + self.reply_timeout)
        self.state = reply.get("state", self.state)

    def close(self, timeout=5.0):
        """Close the session and reap harnex; idempotent. Sends CLOSE when
        harnex is still answering, else (or when it does not end within
        `timeout`) kills it. Returns harnex's exit status."""
        if self._proc.returncode is not None:
            return self._proc.returncode
        try:
            if self._broken is None:
                reply = self._request(b"CLOSE", "closed", time.monotonic() + timeout)
                self.state = reply.get("state", "closed")
                self._broken = "the session is closed"
            self._proc.stdin.close()
            self._proc.wait(timeout)
        except (HarnexError, OSError, subprocess.TimeoutExpired):
            self._kill()
        finally:
            self._release()
        self.exit_status = self._proc.returncode
        return self.exit_status

    @property
    def buffer(self):
        """Output read from the terminal but not yet consumed."""
        return self._buffer

    @property
    def pid(self):
        """Process id of harnex (not of the child)."""
        return self._proc.pid

    # -- internals -----------------------------------------------------------

    def _typed(self, line):
        self._check_running()
        reply = self._request(line, "input", time.monotonic() + self.reply_timeout)
        self.input_byte_count = reply.get("inputByteCount", self.input_byte_count)

    def _typed_then_settle(self, line, settle):
        self._check_running()
        limit = max(settle * 4, 10.0)
        typed, screen = self._pipelined(
            [(line, "input"), (self._settle_line(settle, limit), "screen")],
            self._wait_bound(limit))
        self.input_byte_count = typed.get("inputByteCount", self.input_byte_count)
        return self._screen_of(screen)

    def _check_running(self):
        self._check_usable()
        if self.state != "running":
            raise ChildExited("the child has exited; input is refused", self._buffer)

    @staticmethod
    def _settle_line(quiet, limit):
        quiet_ms = min(max(int(quiet * 1000), 1), MAX_WAIT_MS)
        limit_ms = min(max(int(limit * 1000), 1), MAX_WAIT_MS)
        return b"SETTLE %d %d" % (quiet_ms, limit_ms)

    @staticmethod
    def _wait_bound(limit):
        return time.monotonic() + min(limit, MAX_WAIT_MS / 1000) + WAIT_REPLY_GRACE

    def _screen_of(self, reply):
        self._counters_of(reply)
        return Screen(reply)

    def _counters_of(self, reply):
        self.state = reply["state"]
        self.input_byte_count = reply["inputByteCount"]
        self.output_byte_count = reply["outputByteCount"]
        self.frame_count = reply["frameCount"]
        self.buffered_frame_count = reply["bufferedFrameCount"]
        self.dropped_frame_count = reply["droppedFrameCount"]
        _exit_members(self, reply)

    def _pipelined(self, requests, deadline):
        """Writes every request line in one write, then reads their replies
        in order. An error reply raises once all replies are read, so the
        session stays in step."""
        self._check_usable()
        try:
            self._proc.stdin.write(b"".join(line + b"\n" for line, _ in requests))
        except (BrokenPipeError, ValueError):
            self._ended("harnex stopped reading requests")
        replies = [self._read_event(deadline) for _ in requests]
        for reply, (_, event) in zip(replies, requests):
            self._check_event(reply, event)
        return replies

    def _take(self):
        data, self._buffer = self._buffer, b""
        return data

    def _search(self, regex):
        if isinstance(regex.pattern, bytes):
            match = regex.search(self._buffer)
            if match is not None:
                self._buffer = self._buffer[match.end():]
            return match
        text = self._buffer.decode(self.encoding, "surrogateescape")
        match = regex.search(text)
        if match is not None:
            used = len(text[:match.end()].encode(self.encoding, "surrogateescape"))
            self._buffer = self._buffer[used:]
        return match

    def _wait(self, seconds):
        """One WAIT of `seconds` (clamped to 1..60000 ms). Returns whether
        it brought output, and the reply."""
        ms = min(max(int(seconds * 1000), 1), MAX_WAIT_MS)
        bound = time.monotonic() + ms / 1000 + WAIT_REPLY_GRACE
        reply = self._request(b"WAIT %d" % ms, "poll", bound)
        return self._absorb(reply), reply

    def _absorb(self, reply):
        got = False
        for frame in reply.get("frames", ()):
            text = frame.get("bytesBase64Url") if isinstance(frame, dict) else None
            if not isinstance(text, str):
                raise ProtocolError("malformed frame in poll event")
            data = _b64decode(text)
            got = got or bool(data)
            self._buffer += data
        self.state = reply["state"]
        self.input_byte_count = reply["inputByteCount"]
        self.output_byte_count = reply["outputByteCount"]
        self.frame_count = reply["frameCount"]
        self.buffered_frame_count = reply["bufferedFrameCount"]
        self.dropped_frame_count = reply["droppedFrameCount"]
        return got

    def _request(self, line, event, deadline):
        return self._pipelined([(line, event)], deadline)[0]

    def _check_usable(self):
        if self._proc.returncode is not None:
            raise SessionEnded(f"no request possible: {self._broken}",
                               self._proc.returncode)
        if self._broken is not None:
            raise ProtocolError(f"no request possible: {self._broken}")

    def _check_event(self, reply, event):
        if reply.get("event") == "error":
            raise ProtocolError(f"harnex refused the request: {reply.get('code')}",
                                code=reply.get("code"))
        if reply.get("event") != event or reply.get("component") != "harnex":
            raise ProtocolError(f"expected a {event} event, got {reply.get('event')!r}",
                                line=reply)
        if event == "poll":
            for field in ("state", "inputByteCount", "outputByteCount", "frameCount",
                          "bufferedFrameCount", "droppedFrameCount"):
                if field not in reply:
                    raise ProtocolError(f"poll event without {field}", line=reply)

    def _read_event(self, deadline):
        line = self._read_line(deadline)
        try:
            reply = json.loads(line)
        except ValueError:
            reply = None
        if not isinstance(reply, dict):
            self._broken = "harnex wrote a malformed line"
            raise ProtocolError("malformed event line", line=line)
        return reply

    def _read_line(self, deadline):
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._selector.select(remaining):
                self._broken = "harnex did not answer in time"
                raise Timeout("harnex did not answer in time", self._buffer)
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                self._ended("harnex ended the session")
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line

    def _ended(self, message):
        """harnex is gone or going: reap it (bounded) and raise SessionEnded."""
        self._broken = "harnex has ended"
        try:
            self._proc.wait(self.reply_timeout)
        except subprocess.TimeoutExpired:
            self._kill()
        stderr = self._read_stderr()
        self._release()
        self.exit_status = self._proc.returncode
        self.state = "exited" if self.state == "running" else self.state
        raise SessionEnded(message, self._proc.returncode, stderr)

    def _read_stderr(self):
        # harnex has exited, so its stderr pipe is at its end unless the
        # command kept a copy open; read only what is there.
        err = self._proc.stderr
        if err is None or err.closed:
            return ""
        with selectors.DefaultSelector() as sel:
            sel.register(err, selectors.EVENT_READ)
            data = b""
            while len(data) < 4096 and sel.select(0.1):
                chunk = os.read(err.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
        return data.decode("utf-8", "replace").strip()

    def _kill(self):
        self._broken = self._broken or "harnex was killed"
        try:
            self._proc.send_signal(signal.SIGKILL)
        except OSError:
            pass
        self._proc.wait()  # SIGKILL cannot be ignored: this returns
        self._release()

    def _release(self):
        self._selector.close()
        for stream in (self._proc.stdin, self._proc.stdout, self._proc.stderr):
            try:
                stream.close()
            except (OSError, AttributeError):
                pass
