/* The same yardstick as reference_relay.cpp, in C: a relay that needs only
 * the C library, so its start-up carries no C++ runtime. It starts the
 * command on a new terminal (forkpty), then one poll loop copies the
 * terminal's output to standard output and standard input to the terminal,
 * with no pause and no buffering beyond one read. When the terminal reports
 * its end (EIO on Linux, or end of file) the child is reaped and the relay
 * exits with its status: the exit code, 128 + the signal number, or 127
 * when the program cannot be run.
 *
 * Usage: reference_relay_c [--] command [arguments...]
 *
 * When standard input is a terminal, its size is given to the new terminal
 * and it is put into raw mode for the run (restored on exit); otherwise the
 * new terminal is 80 by 24. End of standard input stops that direction only.
 * The wait for the terminal's end is unbounded on purpose, as in the C++
 * relay. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

enum { chunk_bytes = 65536, exec_failed_status = 127 };

static char buffer[chunk_bytes];
static char to_child[chunk_bytes];

/* Writes all of `size` bytes to a descriptor, waiting while it is full. */
static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      (void)poll(&p, 1, -1);
      continue;
    }
    return 0;
  }
  return 1;
}

static int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int main(int argc, char** argv) {
  const int first = (argc > 1 && strcmp(argv[1], "--") == 0) ? 2 : 1;
  if (argc <= first) {
    fputs("usage: reference_relay_c [--] command [arguments...]\n", stderr);
    return 64;
  }

  struct winsize size = {0};
  size.ws_col = 80;
  size.ws_row = 24;
  struct termios saved;
  int raw = 0;
  if (isatty(STDIN_FILENO) == 1) {
    struct winsize parent = {0};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &parent) == 0 && parent.ws_col > 0) size = parent;
  }

  int master = -1;
  const pid_t child = forkpty(&master, NULL, NULL, &size);
  if (child < 0) {
    perror("reference_relay_c: forkpty");
    return 69;
  }
  if (child == 0) {
    execvp(argv[first], argv + first);
    _exit(exec_failed_status);
  }
  (void)fcntl(master, F_SETFD, FD_CLOEXEC);
  (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios t = saved;
    cfmakeraw(&t);
    raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }

  size_t pending = 0; /* standard input read but not yet taken by the terminal */
  int input_open = 1;
  int output_open = 1;
  while (output_open) {
    struct pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (pending > 0) fds[0].events |= POLLOUT;
    const nfds_t count = (input_open && pending == 0) ? 2 : 1;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        if (!write_all(STDOUT_FILENO, buffer, (size_t)n)) break;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        output_open = 0; /* EIO: every slave descriptor is closed */
      }
    }
    if ((fds[0].revents & POLLOUT) && pending > 0) {
      const ssize_t n = write(master, to_child, pending);
      if (n > 0) {
        memmove(to_child, to_child + n, pending - (size_t)n);
        pending -= (size_t)n;
      }
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(STDIN_FILENO, to_child, sizeof to_child);
      if (n > 0) {
        pending = (size_t)n;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = 0;
      }
    }
  }

  if (raw) (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  close(master);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 70;
  }
  return decode_status(status);
}
