"""The Python client driving real programs through a real harnex.

HARNEX names the harnex binary (CTest sets it); without it every test is
skipped. Deadlines are generous: nothing here fails because the machine is
slow, only because output never came or an error was not raised.
"""

import os
import re
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harnex_client  # noqa: E402
from harnex_client import (ChildExited, ProtocolError, Session,  # noqa: E402
                           SessionEnded, Timeout)

HARNEX = os.environ.get("HARNEX")
LONG = 20.0  # seconds: the bound for output that must come


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRELLIX_")}
    env.update(extra)
    return env


@unittest.skipUnless(HARNEX, "HARNEX is not set")
class ClientTest(unittest.TestCase):
    def start(self, *command, **kwargs):
        session = Session(list(command), harnex=HARNEX, env=environment(), **kwargs)
        self.addCleanup(session.close)
        return session

    def test_shell_arithmetic(self):
        with Session(["sh"], harnex=HARNEX, env=environment(PS1="$ ")) as sh:
            sh.send("echo $((6*7))\n")
            # The prompt may come before or after the typed line's echo.
            match = sh.expect(r"\b(\d+)\r\n", timeout=LONG)
            self.assertEqual(match.group(1), "42")
            self.assertEqual(sh.state, "running")
            self.assertEqual(sh.input_byte_count, len("echo $((6*7))\n"))
            self.assertGreater(sh.output_byte_count, 0)
            self.assertGreater(sh.frame_count, 0)
            self.assertEqual(sh.dropped_frame_count, 0)
        self.assertEqual(sh.state, "closed")
        self.assertEqual(sh.exit_status, 0)

    def test_python_repl(self):
        repl = self.start(sys.executable, "-q")
        repl.expect(">>> ", timeout=LONG)
        repl.send("1+1\n")
        repl.expect(r"\r\n2\r\n", timeout=LONG)
        repl.send("print('x' * 3)\n")
        repl.expect(r"\r\nxxx\r\n>>> ", timeout=LONG)

    def test_cat_echoes_text_and_bytes(self):
        cat = self.start("cat")
        cat.send(b"hello\n")
        # The terminal's echo of the typed line, then cat's copy of it.
        cat.expect(rb"hello\r\nhello\r\n", timeout=LONG)
        self.assertEqual(cat.buffer, b"")
        # Not UTF-8: the bytes come back unchanged, and a text pattern still
        # finds its way past them.
        raw = b"\xff\xfe\xc3(\x80z\n"
        cat.send(raw)
        cat.expect(re.escape(raw.replace(b"\n", b"\r\n")) * 2, timeout=LONG)
        cat.send(b"\xff\xfeok\n")
        match = cat.expect("ok\r\n", timeout=LONG)
        self.assertEqual(match.string[:match.start()].encode("utf-8", "surrogateescape"),
                         b"\xff\xfe")
        self.assertEqual(cat.expect(rb"\xff\xfeok\r\n", timeout=LONG).group(0),
                         b"\xff\xfeok\r\n")

    def test_long_input_is_split_into_accepted_requests(self):
        # Without the terminal's echo, which the kernel may cut short when
        # its output is congested: cat's copy alone shows every byte.
        cat = self.start("sh", "-c", "stty -echo && echo ready && exec cat")
        cat.expect("ready\r\n", timeout=LONG)
        data = (b"x" * 99 + b"\n") * 200  # 20000 bytes, above one request's limit
        self.assertEqual(cat.send(data), len(data))
        cat.expect(rb"(?:x{99}\r\n){200}", timeout=LONG)
        self.assertEqual(cat.input_byte_count, len(data))

    def test_resize_reaches_the_terminal(self):
        sh = self.start("sh")
        sh.resize(100, 30)
        sh.send("stty size\n")
        sh.expect(r"\b30 100\r\n", timeout=LONG)
        with self.assertRaises(ProtocolError) as caught:
            sh.resize(1, 24)
        self.assertEqual(caught.exception.code, "invalid_resize")
        sh.send("stty size\n")  # the session is unchanged and still answers
        sh.expect(r"\b30 100\r\n", timeout=LONG)

    def test_read_until_idle_returns_everything(self):
        sh = self.start("sh")
        sh.send("echo one; echo two\n")
        seen = b""
        deadline = time.monotonic() + LONG
        while b"two\r\n" not in seen and time.monotonic() < deadline:
            seen += sh.read_until_idle(idle=0.3, timeout=LONG)
        self.assertIn(b"one\r\ntwo\r\n", seen)
        self.assertEqual(sh.buffer, b"")

    def test_pattern_that_never_comes_times_out_quickly(self):
        cat = self.start("cat")
        cat.send("abc\n")
        cat.expect("abc", timeout=LONG)
        start = time.monotonic()
        with self.assertRaises(Timeout) as caught:
            cat.expect("never", timeout=0.3)
        self.assertLess(time.monotonic() - start, 5.0)
        self.assertIn(b"abc\r\n", caught.exception.seen)
        self.assertIsInstance(caught.exception, TimeoutError)
        cat.send("def\n")  # still usable after a timeout
        cat.expect("def\r\n", timeout=LONG)

    def test_output_that_never_pauses_times_out(self):
        flood = self.start("sh", "-c", "while :; do echo flood; done")
        with self.assertRaises(Timeout) as caught:
            flood.read_until_idle(idle=0.5, timeout=1.0)
        self.assertIn(b"flood", caught.exception.seen)

    def test_child_exit_is_seen(self):
        child = self.start("sh", "-c", "echo bye; exit 3")
        child.expect("bye", timeout=LONG)
        self.assertEqual(child.wait_exit(timeout=LONG), "exited")
        start = time.monotonic()
        with self.assertRaises(ChildExited):
            child.expect("more", timeout=LONG)  # fails at once, not after LONG
        self.assertLess(time.monotonic() - start, LONG / 2)
        with self.assertRaises(ChildExited):
            child.send("late\n")
        self.assertEqual(child.close(), 0)

    def test_killed_harnex_ends_the_session(self):
        cat = self.start("cat")
        os.kill(cat.pid, signal.SIGKILL)
        with self.assertRaises(SessionEnded) as caught:
            cat.expect("never", timeout=LONG)
        self.assertEqual(caught.exception.exit_status, -signal.SIGKILL)
        with self.assertRaises(SessionEnded):
            cat.send("x")
        self.assertEqual(cat.close(), -signal.SIGKILL)

    def test_harnex_refusing_to_start_is_reported(self):
        with self.assertRaises(SessionEnded) as caught:
            Session(["cat"], harnex=HARNEX, env=environment(BRELLIX_ACTIVE="1"))
        self.assertEqual(caught.exception.exit_status, 78)
        self.assertEqual(caught.exception.stderr,
                         "BRELLIX_ACTIVE is set; refusing recursive wrapper launch")
        with self.assertRaises(SessionEnded):
            Session(["cat"], harnex="/nonexistent/harnex")

    def test_close_reaps_harnex_and_is_idempotent(self):
        cat = Session(["cat"], harnex=HARNEX, env=environment())
        self.assertEqual(cat.close(), 0)
        self.assertEqual(cat.close(), 0)
        self.assertEqual(cat.state, "closed")
        with self.assertRaises(SessionEnded):
            cat.send("x")


def eventually(predicate, timeout=LONG):
    """True once `predicate` holds, looking every 10 ms, up to `timeout`."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@unittest.skipUnless(HARNEX, "HARNEX is not set")
class LiveSessionTest(unittest.TestCase):
    """Live reading, how the command ended, history, wrapped rows, styles."""

    def start(self, *command, **kwargs):
        session = Session(list(command), harnex=HARNEX, env=environment(), **kwargs)
        self.addCleanup(session.close)
        return session

    def finished(self, session, last_text, styles=False):
        """The screen once the command has ended and `last_text` is a row
        (an exit can be seen before the last output is read)."""
        seen = []

        def shown():
            seen.append(session.screen(styles=styles))
            ended = seen[-1].exit_code is not None or seen[-1].exit_signal is not None
            return ended and last_text in seen[-1].lines
        self.assertTrue(eventually(shown))
        return seen[-1]

    def test_keep_reading_lets_the_program_finish_unasked(self):
        with tempfile.TemporaryDirectory() as scratch:
            done = os.path.join(scratch, "done")
            session = self.start("sh", "-c", 'seq 1 200000; date > "$0"', done,
                                 keep_reading=True)
            self.assertTrue(eventually(lambda: os.path.exists(done)))
            screen = self.finished(session, "200000")
            self.assertEqual(screen.exit_code, 0)

    def test_exit_status_and_start_failures(self):
        cases = [
            (["sh", "-c", "echo hello; exit 3"], (3, None, None)),
            (["sh", "-c", "kill -TERM $$"], (None, signal.SIGTERM, None)),
            (["/tmp"], (127, None, "not_executable")),
            (["harnex-no-such-program"], (127, None, "not_found")),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                session = self.start(*command)
                self.assertTrue(eventually(lambda: session.screen().exit_code is not None
                                           or session.exit_signal is not None))
                self.assertEqual((session.exit_code, session.exit_signal,
                                  session.start_failure), expected)

    def test_wrapped_rows_join_a_long_word(self):
        word = "w" * 100
        session = self.start("sh", "-c", 'printf "before\\n%s\\nafter\\n" "$0"', word)
        screen = self.finished(session, "after")
        self.assertEqual(screen.logical_lines()[:3], ["before", word, "after"])

    def test_history_pages_through_everything(self):
        session = self.start("seq", "1", "3000", history_rows=5000)
        self.finished(session, "3000")
        rows = list(session.history())
        self.assertEqual([row.number for row in rows], list(range(len(rows))))
        texts = [row.text for row in rows]
        while texts and not texts[-1]:
            texts.pop()
        self.assertEqual(texts, [str(n) for n in range(1, 3001)])

    def test_reversed_runs_find_the_selected_item(self):
        session = self.start("sh", "-c",
                             "printf 'Pick one\\n  alpha\\n\\033[7m  beta  \\033[0m\\n"
                             "  gamma\\n'")
        screen = self.finished(session, "  gamma", styles=True)
        [(run, text)] = screen.reversed_runs()
        self.assertEqual((run.row, run.column, text), (2, 0, "  beta"))
        with self.assertRaises(ValueError):
            session.screen().reversed_runs()

    def test_curses_menu_selection_is_found_from_the_styles(self):
        menu = (
            "import curses\n"
            "def main(w):\n"
            "    curses.curs_set(0)\n"
            "    items, at = ['alpha', 'beta', 'gamma'], 0\n"
            "    while True:\n"
            "        for i, item in enumerate(items):\n"
            "            w.addstr(2 + i, 4, item, curses.A_REVERSE if i == at else 0)\n"
            "        w.refresh()\n"
            "        key = w.getch()\n"
            "        if key == curses.KEY_DOWN: at = min(at + 1, 2)\n"
            "        elif key == curses.KEY_UP: at = max(at - 1, 0)\n"
            "        elif key == ord('q'): return\n"
            "curses.wrapper(main)\n")
        session = Session([sys.executable, "-c", menu], harnex=HARNEX,
                          env=environment(TERM="xterm-256color"))
        self.addCleanup(session.close)
        session.expect_screen("gamma", timeout=LONG)
        for keys, selected in [((), "alpha"), (("Down",), "beta"), (("Down", "Down"), "gamma"),
                               (("Up",), "beta")]:
            if keys:
                session.keys(*keys)
            expected = [(2 + ["alpha", "beta", "gamma"].index(selected), selected)]
            seen = []
            self.assertTrue(eventually(lambda: seen.append(
                [(run.row, text) for run, text in session.screen(styles=True).reversed_runs()])
                or seen[-1] == expected), seen[-1:])
        session.keys("q")
        self.assertEqual(session.wait_exit(timeout=LONG), "exited")


if __name__ == "__main__":
    unittest.main()
