"""The screen harnex's persistent session shows, checked against tmux.

The same program runs at the same size in a detached tmux session (on a
private server socket, killed afterwards) and under harnex; every row of
harnex's SCREEN must equal `tmux capture-pane -p` (trailing blanks aside)
and the cursor must equal `tmux display -p '#{cursor_x} #{cursor_y}'`.
Neither side is read after a fixed pause: harnex is asked to SETTLE, and
tmux is read until it agrees or a generous deadline passes.

HARNEX names the harnex binary (CTest sets it); without it, or without
tmux, every test is skipped.
"""

import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harnex_client import ChildExited, ProtocolError, Session, SessionEnded  # noqa: E402

HARNEX = os.environ.get("HARNEX")
LONG = 20.0
TERM = "xterm-256color"
COLS, ROWS = 80, 24
_servers = itertools.count()


def environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRELLIX_")}
    env["TERM"] = TERM
    env["LC_ALL"] = "C.UTF-8"
    env["LESSHISTFILE"] = "-"
    return env


class Tmux:
    """One detached tmux session on its own server socket."""

    def __init__(self, command, cols=COLS, rows=ROWS, conf=""):
        self.socket = f"harnex-screen-{os.getpid()}-{next(_servers)}"
        self.conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        self.conf.write("set -g status off\nset -g escape-time 0\n"
                        f"set -g default-terminal {TERM}\n" + conf)
        self.conf.close()
        self.tmux("new-session", "-d", "-x", str(cols), "-y", str(rows),
                  "env", f"TERM={TERM}", "LC_ALL=C.UTF-8", "LESSHISTFILE=-", *command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", self.conf.name, *args],
                              check=True, capture_output=True, env=environment(),
                              timeout=LONG).stdout.decode("utf-8", "replace")

    def keys(self, *names):
        self.tmux("send-keys", *names)

    def screen(self):
        lines = self.tmux("capture-pane", "-p").split("\n")
        x, y, width = self.tmux("display", "-p",
                                "#{cursor_x} #{cursor_y} #{pane_width}").split()
        # After the last column tmux reports the column past it, where the
        # next character would wrap; the screen keeps the cursor on the
        # last column, as a terminal shows it.
        return ([line.rstrip(" ") for line in lines[:-1]],
                (int(y), min(int(x), int(width) - 1)))

    def close(self):
        # A server killed while its pane's program runs leaves its socket
        # file behind, so the file is removed too.
        path = subprocess.run(["tmux", "-L", self.socket, "display-message", "-p",
                               "#{socket_path}"], capture_output=True, text=True,
                              timeout=LONG).stdout.strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                       timeout=LONG)
        if path:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        os.unlink(self.conf.name)


def tmux_cells(line):
    """The styled cells of one `capture-pane -e -p` row: {column: (attributes,
    foreground, background)} in the words of SCREEN styles, for every cell
    whose style is not the default."""
    codes = {1: "b", 2: "d", 3: "i", 4: "u", 5: "k", 7: "r", 8: "h", 9: "s"}
    ends = {22: "bd", 23: "i", 24: "u", 25: "k", 27: "r", 28: "h", 29: "s"}
    attrs, fg, bg = set(), "", ""
    cells, column, at = {}, 0, 0

    def colour(params, i):
        if params[i + 1] == 5:
            return str(params[i + 2]), i + 3
        return "#%02x%02x%02x" % tuple(params[i + 2:i + 5]), i + 5
    while at < len(line):
        if line.startswith("\033[", at):
            end = at + 2
            while not line[end].isalpha():
                end += 1
            if line[end] == "m":
                params = [int(p or 0) for p in re.split("[;:]", line[at + 2:end])] or [0]
                i = 0
                while i < len(params):
                    p = params[i]
                    i += 1
                    if p == 0:
                        attrs, fg, bg = set(), "", ""
                    elif p in codes:
                        attrs.add(codes[p])
                    elif p in ends:
                        attrs -= set(ends[p])
                    elif 30 <= p <= 37:
                        fg = str(p - 30)
                    elif 90 <= p <= 97:
                        fg = str(p - 90 + 8)
                    elif 40 <= p <= 47:
                        bg = str(p - 40)
                    elif 100 <= p <= 107:
                        bg = str(p - 100 + 8)
                    elif p == 39:
                        fg = ""
                    elif p == 49:
                        bg = ""
                    elif p in (38, 48):
                        value, i = colour(params, i - 1)
                        if p == 38:
                            fg = value
                        else:
                            bg = value
            at = end + 1
            continue
        if attrs or fg or bg:
            cells[column] = ("".join(c for c in "bdiukrhs" if c in attrs), fg, bg)
        column += 1
        at += 1
    return cells


def harnex_cells(runs):
    cells = {}
    for run in runs:
        for column in range(run.column, run.column + run.length):
            cells[column] = (run.attributes, run.foreground, run.background)
    return cells


@unittest.skipUnless(HARNEX and shutil.which("tmux"), "HARNEX is not set or tmux is missing")
class HistoryAndStylesAgainstTmuxTest(unittest.TestCase):
    def test_history_equals_tmux_scrollback(self):
        command = ["sh", "-c", "seq 1 30000; exec cat"]
        tmux = Tmux(command, conf="set -g history-limit 40000\n")
        self.addCleanup(tmux.close)
        session = Session(command, harnex=HARNEX, env=environment(), history_rows=40000)
        self.addCleanup(session.close)
        screen = session.settle(0.3, LONG)
        self.assertIn("30000", screen.lines)
        ours = [row.text for row in session.history()]
        deadline = time.monotonic() + LONG
        while True:
            theirs = [line.rstrip(" ") for line in
                      tmux.tmux("capture-pane", "-p", "-S", "-", "-E", "-").split("\n")[:-1]]
            if "30000" in theirs or time.monotonic() > deadline:
                break
            session.settle(0.05, 1)  # paces the retries without a sleep of our own
        while ours and not ours[-1]:
            ours.pop()
        while theirs and not theirs[-1]:
            theirs.pop()
        self.assertEqual(len(ours), 30000)
        self.assertEqual(ours, theirs)

    def test_colours_and_attributes_cell_by_cell(self):
        cases = [
            ("attributes", r"\033[1mbold\033[0m \033[2mdim\033[0m \033[3mital\033[0m "
                           r"\033[4munder\033[0m \033[5mblink\033[0m \033[7mrev\033[0m "
                           r"\033[9mstrike\033[0m \033[1;4;7mall\033[22;24mrev\033[27mplain"),
            ("palette", r"\033[31mred\033[42mongreen\033[39mdef\033[49m "
                        r"\033[91mbright\033[0m \033[38;5;200mpink\033[48;5;17mnavy\033[0m"),
            ("truecolour", r"\033[38;2;1;2;255mblue\033[48;2;255;128;0morange\033[0m x"),
            ("menu", r"  one\r\n\033[7m  two  \033[0m\r\n  three"),
        ]
        for name, script in cases:
            with self.subTest(name):
                command = ["sh", "-c", f"printf '{script}'; exec cat"]
                tmux = Tmux(command)
                self.addCleanup(tmux.close)
                session = Session(command, harnex=HARNEX, env=environment())
                self.addCleanup(session.close)
                session.settle(0.2, LONG)
                ours = [harnex_cells(runs) for runs in session.screen(styles=True).styles]
                deadline = time.monotonic() + LONG
                while True:
                    rows = tmux.tmux("capture-pane", "-p", "-e").split("\n")[:-1]
                    theirs = [tmux_cells(row) for row in rows]
                    if theirs == ours or time.monotonic() > deadline:
                        break
                    session.settle(0.05, 1)
                self.assertEqual(ours, theirs)


@unittest.skipUnless(HARNEX and shutil.which("tmux"), "HARNEX is not set or tmux is missing")
class ScreenAgainstTmuxTest(unittest.TestCase):
    def pair(self, *command):
        tmux = Tmux(command)
        self.addCleanup(tmux.close)
        session = Session(list(command), harnex=HARNEX, env=environment())
        self.addCleanup(session.close)
        return tmux, session

    def assert_same(self, tmux, session, quiet=0.2):
        """harnex's settled screen equals tmux's once tmux has caught up."""
        screen = session.settle(quiet, LONG)
        ours = ([line.rstrip(" ") for line in screen.lines],
                (screen.cursor_row, screen.cursor_column))
        deadline = time.monotonic() + LONG
        theirs = tmux.screen()
        while theirs != ours and time.monotonic() < deadline:
            session.settle(0.05, 1)  # paces the retries without a sleep of our own
            theirs = tmux.screen()
        self.assertEqual(ours[0], theirs[0], "rows differ")
        self.assertEqual(ours[1], theirs[1], "cursor (row, column) differs")
        return screen

    def test_scripted_escape_sequences(self):
        long_line = "".join(chr(ord("a") + i % 26) for i in range(COLS))
        numbered = "".join(f"line {i}\\r\\n" for i in range(1, 31))
        cases = [
            ("cursor moves and erase",
             r"\033[2J\033[Hhello\033[5;10Hworld\033[2;1Habcdef\033[2D\033[K"
             r"\033[3;3Hxyz\033[1K\033[10;70Htail\033[4G\033[1J"),
            ("scroll region", numbered + r"\033[5;10r\033[10;1H" + numbered + r"\033[r"),
            ("insert and delete lines and characters",
             numbered + r"\033[5;1H\033[3L\033[12;1H\033[2M\033[2;3H\033[2@\033[3;2H\033[3P"),
            ("alternate screen and back",
             r"main text\033[?1049h\033[2J\033[Halternate\033[?1049l after"),
            ("alternate screen stays", r"main\033[?1049h\033[Hon the alternate screen"),
            ("wrap at the last column",
             long_line + "x\\r\\n" + long_line + r"\r\n" + long_line[:79] + r"\033[24;80HZ"),
            ("tabs", r"a\tb\tc\r\n\t\tx\033[3g\r\n12345678\t9"),
            ("wide and combining characters",
             "日本語 wide\\r\\ne\u0301 combining\\r\\n" + "x" * 79 + "日"),
        ]
        for name, script in cases:
            with self.subTest(name):
                command = ["sh", "-c", f"printf '{script}'; exec cat"]
                tmux, session = self.pair(*command)
                self.assert_same(tmux, session)

    def test_less_pages_and_arrow_keys(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as text:
            text.write("".join(f"row {i} of the file\n" for i in range(1, 200)))
        self.addCleanup(os.unlink, text.name)
        tmux, session = self.pair("less", text.name)
        session.expect_screen(r"^row 1 of the file", timeout=LONG)
        self.assert_same(tmux, session)
        for ours, theirs in [(["Down", "Down", "Down"], ["Down", "Down", "Down"]),
                             (["Space"], ["Space"]), (["Up"], ["Up"]), (["G"], ["G"]),
                             (["g"], ["g"])]:
            with self.subTest(ours):
                session.keys(*ours)
                tmux.keys(*theirs)
                screen = self.assert_same(tmux, session)
        self.assertEqual(screen.lines[0], "row 1 of the file")
        session.keys("Down", "Down")
        tmux.keys("Down", "Down")
        self.assertEqual(self.assert_same(tmux, session).lines[0], "row 3 of the file")

    @unittest.skipUnless(shutil.which("vim"), "vim is missing")
    def test_vim_edits_a_file(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        # vim shows the name: the same relative name on both sides.
        os.mkdir(os.path.join(directory, "a"))
        os.mkdir(os.path.join(directory, "b"))
        ours_path = os.path.join(directory, "a", "file.txt")
        theirs_path = os.path.join(directory, "b", "file.txt")
        for path in (ours_path, theirs_path):
            with open(path, "w") as f:
                f.write("first\nsecond\nthird\n")
        vim = 'cd "$1" && exec vim -u NONE -n file.txt'
        tmux = Tmux(["sh", "-c", vim, "sh", os.path.dirname(theirs_path)])
        self.addCleanup(tmux.close)
        session = Session(["sh", "-c", vim, "sh", os.path.dirname(ours_path)], harnex=HARNEX,
                          env=environment())
        self.addCleanup(session.close)
        session.expect_screen(r"^first$", timeout=LONG)
        screen = self.assert_same(tmux, session, quiet=0.3)
        self.assertTrue(screen.alternate_screen)
        # Arrow keys in application cursor mode, then typed text.
        session.keys("Down", "Down", "End")
        tmux.keys("Down", "Down", "End")
        screen = self.assert_same(tmux, session, quiet=0.3)
        self.assertEqual((screen.cursor_row, screen.cursor_column), (2, 4))
        session.keys("A", "Space", "o", "k", "Escape", "Up", "d", "d")
        tmux.keys("A", "Space", "o", "k", "Escape", "Up", "d", "d")
        self.assert_same(tmux, session, quiet=0.3)
        session.keys(":", "w", "q", "Enter")
        session.wait_exit(LONG)
        with open(ours_path) as f:
            self.assertEqual(f.read(), "first\nthird ok\n")

    def test_bash_long_command_line_wraps(self):
        if not shutil.which("bash"):
            self.skipTest("bash is missing")
        command = ["bash", "--norc", "--noprofile", "-i"]
        tmux, session = self.pair(*command)
        session.expect_screen(r"[$#]$", timeout=LONG)  # typed after the prompt
        self.assert_same(tmux, session)
        words = " ".join(f"word{i}" for i in range(40))
        session.send(f"echo {words}")
        tmux.keys("-l", f"echo {words}")
        self.assert_same(tmux, session)
        session.keys("Enter")
        tmux.keys("Enter")
        self.assert_same(tmux, session)


@unittest.skipUnless(HARNEX, "HARNEX is not set")
class ScreenRequestsTest(unittest.TestCase):
    def start(self, *command):
        session = Session(list(command), harnex=HARNEX, env=environment())
        self.addCleanup(session.close)
        return session

    def test_program_asking_for_the_cursor_position_gets_its_answer(self):
        fixture = ("import os, sys, tty\n"
                   "tty.setraw(0)\n"
                   "os.write(1, b'\\033[3;7H\\033[6n\\033[c')\n"
                   "answer = b''\n"
                   "while not (answer.endswith(b'c') and b'R' in answer):\n"
                   "    answer += os.read(0, 1)\n"
                   "os.write(1, b'\\033[5;1H' + repr(answer).encode() + b'\\r\\n')\n"
                   "os.read(0, 1)\n")
        session = self.start(sys.executable, "-c", fixture)
        match = session.expect_screen(r"b'\\x1b\[3;7R\\x1b\[\?[0-9;]*c'", timeout=LONG)
        self.assertTrue(match)
        self.assertEqual(session.input_byte_count, 0)  # answers are not counted as input

    def test_malformed_requests_and_keys(self):
        session = self.start("cat")
        cases = [
            (b"SCREEN now", "invalid_command"),
            (b"SETTLE", "invalid_command"),
            (b"SETTLE 10", "invalid_command"),
            (b"SETTLE 0 10", "invalid_command"),
            (b"SETTLE 10 60001", "invalid_command"),
            (b"SETTLE 10 10 10", "invalid_command"),
            (b"SETTLE ten 10", "invalid_command"),
            (b"KEYS", "invalid_input"),
            (b"KEYS k1", "invalid_input"),
            (b"KEYS bad/id Enter", "invalid_input"),
            (b"KEYS k1 NoSuchKey", "invalid_key"),
            (b"KEYS k1 Enter Ctrl+", "invalid_key"),
            (b"KEYS k1 " + b" ".join([b"a"] * 65), "invalid_key"),
            (b"KEYS k1 " + b"x" * 100, "invalid_key"),
            (b"screen", "invalid_command"),
        ]
        for line, code in cases:
            with self.subTest(line[:40]):
                with self.assertRaises(ProtocolError) as raised:
                    session._request(line, "screen", time.monotonic() + LONG)
                self.assertEqual(raised.exception.code, code)
        self.assertEqual(session.screen().lines[0], "")  # nothing was typed
        self.assertEqual(session.input_byte_count, 0)
        # One id space for INPUT and KEYS.
        deadline = time.monotonic() + LONG
        session._request(b"INPUT first YQ", "input", deadline)
        session._request(b"KEYS second b", "input", deadline)
        for line in (b"KEYS first b", b"INPUT second YQ", b"KEYS second c"):
            with self.subTest(line):
                with self.assertRaises(ProtocolError) as raised:
                    session._request(line, "input", deadline)
                self.assertEqual(raised.exception.code, "duplicate_input")
        screen = session.keys(*["x"] * 64, settle=0.2)
        self.assertEqual(session.input_byte_count, 1 + 1 + 64)
        self.assertEqual(screen.lines[0], "ab" + "x" * 64)

    def test_keys_after_the_exit_end_the_session_as_input_does(self):
        session = self.start("sh", "-c", "exit 0")
        session.wait_exit(LONG)
        with self.assertRaises(ChildExited):
            session.keys("Enter")
        with self.assertRaises(SessionEnded):
            session._request(b"KEYS late Enter", "input", time.monotonic() + LONG)

    def test_hostile_output_and_sizes_keep_every_reply_coming(self):
        script = ("import os, sys\n"
                  "os.write(1, b'\\033[?1049h' + b'X' * 100000)\n"
                  "os.write(1, os.urandom(10 * 1024 * 1024))\n"
                  "os.write(1, b'\\xff\\xfe\\xc3\\x28 \\033 \\033[ \\033]0;t')\n"
                  "sys.stdin.read(1)\n")
        session = self.start(sys.executable, "-c", script)
        for cols, rows in [(2, 2), (500, 200), (80, 24)]:
            with self.subTest((cols, rows)):
                session.resize(cols, rows)
                screen = session.screen()
                self.assertEqual((screen.columns, screen.rows), (cols, rows))
                self.assertEqual(len(screen.lines), rows)
        # Quiet for 2 s: on a loaded machine the writer may stall for a while.
        screen = session.settle(2, 60)
        self.assertGreater(session.output_byte_count, 10 * 1024 * 1024)
        self.assertEqual(len(screen.lines), 24)


if __name__ == "__main__":
    unittest.main()
