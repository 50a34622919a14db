// Runs a command and reports its peak resident set size, from the resource
// usage that wait4 returns for it. On Linux that figure is the largest peak of
// the command and of every descendant it waited for itself (not their sum);
// a daemon that detaches from the command is not included.
//
// Usage: peak_rss [--output FILE] -- command [arguments...]
//
// The command inherits standard input, output and error. The peak, in KiB,
// is written as one line to FILE (or to standard error), and peak_rss exits
// with the command's status (128 + the signal number for a killed command,
// 127 when it cannot be run).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* output = nullptr;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--output") == 0) {
    output = argv[2];
    first = 3;
  }
  if (argc < first + 2 || std::strcmp(argv[first], "--") != 0) {
    std::fputs("usage: peak_rss [--output FILE] -- command [arguments...]\n", stderr);
    return 64;
  }
  char** command = argv + first + 1;

  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("peak_rss: fork");
    return 69;
  }
  if (child == 0) {
    ::execvp(command[0], command);
    ::_exit(127);
  }

  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("peak_rss: wait4");
      return 70;
    }
  }
  // ru_maxrss is in KiB on Linux and in bytes on macOS.
#ifdef __APPLE__
  const long peak_kib = static_cast<long>(usage.ru_maxrss / 1024);
#else
  const long peak_kib = static_cast<long>(usage.ru_maxrss);
#endif
  FILE* sink = output ? std::fopen(output, "w") : stderr;
  if (sink == nullptr) {
    std::perror("peak_rss: output");
    return 70;
  }
  std::fprintf(sink, "%ld\n", peak_kib);
  if (sink != stderr) std::fclose(sink);

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
