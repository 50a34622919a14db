// A child program with exact, scriptable behaviour for the tests.
//
//   test_child print N          writes N bytes (a repeating a-z pattern), exits 0
//   test_child flood N          writes N bytes in 64 KiB writes as fast as it can
//   test_child flood-forever    writes without pause until killed
//   test_child exit N           exits with status N
//   test_child kill-self SIG    sends itself signal SIG
//   test_child sleep MS         sleeps MS milliseconds, exits 0
//   test_child ignore-hup MS    ignores SIGHUP, prints "ready\n", sleeps MS ms
//   test_child fds              prints the open descriptor numbers above 2
//   test_child signals          prints "ignored=<n> blocked=<n>": how many
//                               signals are ignored / blocked at start
//   test_child env NAME...      prints NAME=value or NAME unset per name
//   test_child never-read MS    prints "ready\n" and sleeps without reading
//   test_child environ PREFIX   prints each environment entry that starts
//                               with PREFIX, one a line, in environment order
//   test_child raw-never-read MS  puts its terminal in raw mode without echo,
//                               prints "ready\n", sleeps without reading
//   test_child winch            prints "ready\n", waits (up to 5 s) for
//                               SIGWINCH, prints "<rows> <cols>\n"
//   test_child query-reader N   raw mode without echo; prints "ready\r\n",
//                               then asks for the cursor
//                               position (ESC [ 6 n) before each read of
//                               at most 64 bytes, until N bytes other than
//                               answers came and every answer owed (or 5 s
//                               of silence); then prints
//                               "answers=<a> spliced=<s>\n", where spliced
//                               counts answers that came between two bytes
//                               of one input (inputs are runs of one letter)
//   test_child ask-cursor MS TIMEOUT  raw mode without echo; prints
//                               "ready\n", sleeps MS ms, asks for the cursor
//                               position and waits up to TIMEOUT ms for the
//                               answer: prints "answered\n" (exit 0) or
//                               "no answer\n" (exit 1)
//   test_child hostile-exec PROGRAM ARG...
//                               ignores every signal it can (the C library's
//                               reserved ones too, through the kernel) and
//                               blocks every signal, then executes PROGRAM:
//                               a parent as careless as any (Linux only)
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;  // not declared by every platform's headers

namespace {

void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n <= 0) std::_Exit(3);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_pattern(unsigned long long count, std::size_t chunk) {
  std::string block(chunk, 'a');
  for (std::size_t i = 0; i < chunk; ++i) block[i] = static_cast<char>('a' + i % 26);
  while (count > 0) {
    const std::size_t n = count < chunk ? static_cast<std::size_t>(count) : chunk;
    write_all(block.data(), n);
    count -= n;
  }
}

// Sets every signal to "ignore" and blocks all of them, through the kernel,
// since the C library refuses its reserved signals. The record's layout is
// the kernel's on x86-64 and arm64 (handler first).
void ignore_and_block_everything() {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } ignore{SIG_IGN, 0, nullptr, 0};
  constexpr unsigned long sigset_bytes = 8;
  for (long sig = 1; sig < 65; ++sig) {
    (void)::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sigset_bytes);
  }
  const unsigned long all = ~0UL;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sigset_bytes);
}

volatile sig_atomic_t got_winch = 0;
void on_winch(int) { got_winch = 1; }

void sleep_ms(const char* ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  const char* arg = argc > 2 ? argv[2] : "0";
  if (cmd == "print") {
    write_pattern(std::strtoull(arg, nullptr, 10), 4096);
  } else if (cmd == "flood") {
    write_pattern(std::strtoull(arg, nullptr, 10), 65536);
  } else if (cmd == "flood-forever") {
    for (;;) write_pattern(65536, 65536);
  } else if (cmd == "exit") {
    return std::atoi(arg);
  } else if (cmd == "kill-self") {
    ::signal(std::atoi(arg), SIG_DFL);
    ::kill(::getpid(), std::atoi(arg));
    sleep_ms("5000");
    return 1;
  } else if (cmd == "sleep") {
    sleep_ms(arg);
  } else if (cmd == "ignore-hup") {
    ::signal(SIGHUP, SIG_IGN);
    write_all("ready\n", 6);
    sleep_ms(arg);
  } else if (cmd == "never-read") {
    write_all("ready\n", 6);
    sleep_ms(arg);
  } else if (cmd == "raw-never-read") {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return 4;
    ::cfmakeraw(&t);
    if (::tcsetattr(0, TCSANOW, &t) != 0) return 4;
    write_all("ready\n", 6);
    sleep_ms(arg);
  } else if (cmd == "winch") {
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    ::sigaction(SIGWINCH, &sa, nullptr);
    write_all("ready\n", 6);
    for (int i = 0; i < 500 && got_winch == 0; ++i) sleep_ms("10");
    winsize ws{};
    if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return 4;
    const std::string out = std::to_string(ws.ws_row) + " " + std::to_string(ws.ws_col) + "\n";
    write_all(out.data(), out.size());
  } else if (cmd == "hostile-exec") {
    if (argc < 3) return 2;
    ignore_and_block_everything();
    ::execvp(argv[2], argv + 2);
    return 127;
  } else if (cmd == "fds") {
    std::string out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) out += std::to_string(fd) + " ";
      }
      ::closedir(d);
    }
    out += "\n";
    write_all(out.data(), out.size());
  } else if (cmd == "signals") {
    int ignored = 0, blocked = 0;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ++ignored;
      if (sigismember(&mask, sig) == 1) ++blocked;
    }
    const std::string out =
        "ignored=" + std::to_string(ignored) + " blocked=" + std::to_string(blocked) + "\n";
    write_all(out.data(), out.size());
  } else if (cmd == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      const std::string out = v != nullptr ? std::string(argv[i]) + "=" + v + "\n"
                                           : std::string(argv[i]) + " unset\n";
      write_all(out.data(), out.size());
    }
  } else if (cmd == "query-reader") {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return 4;
    ::cfmakeraw(&t);
    if (::tcsetattr(0, TCSANOW, &t) != 0) return 4;
    write_all("ready\r\n", 7);
    const unsigned long long want = std::strtoull(arg, nullptr, 10);
    unsigned long long got = 0, answers = 0, spliced = 0, queries = 0;
    char last_letter = 0;   // the letter of the input before the answer
    bool in_answer = false;
    bool answer_after_letter = false;  // an answer came since last_letter
    // After the last input byte, the answers still owed (they may all come
    // after the input) are read, for at most 5 s of silence.
    pollfd p{0, POLLIN, 0};
    while (got < want || (answers < queries && ::poll(&p, 1, 5000) > 0)) {
      if (got < want) {
        write_all("\x1b[6n", 4);
        ++queries;
      }
      char buffer[64];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return 5;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (in_answer) {
          if (c == 'R') {
            in_answer = false;
            ++answers;
            answer_after_letter = last_letter != 0;
          }
          continue;
        }
        if (c == '\x1b') {
          in_answer = true;
          continue;
        }
        if (answer_after_letter && c == last_letter) ++spliced;
        answer_after_letter = false;
        last_letter = c;
        ++got;
      }
    }
    const std::string out =
        "answers=" + std::to_string(answers) + " spliced=" + std::to_string(spliced) + "\r\n";
    write_all(out.data(), out.size());
  } else if (cmd == "ask-cursor") {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return 4;
    ::cfmakeraw(&t);
    if (::tcsetattr(0, TCSANOW, &t) != 0) return 4;
    write_all("ready\r\n", 7);
    sleep_ms(arg);
    write_all("\x1b[6n", 4);
    const int timeout = argc > 3 ? std::atoi(argv[3]) : 500;
    pollfd p{0, POLLIN, 0};
    std::string answer;
    while (answer.find('R') == std::string::npos && ::poll(&p, 1, timeout) > 0) {
      char buffer[64];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.find('R') == std::string::npos) {
      write_all("no answer\r\n", 11);
      return 1;
    }
    write_all("answered\r\n", 10);
  } else if (cmd == "environ") {
    const std::string prefix = arg;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string out = entry + "\n";
      write_all(out.data(), out.size());
    }
  } else {
    return 2;
  }
  return 0;
}
