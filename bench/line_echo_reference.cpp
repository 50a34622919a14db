// The limit of a line transport: read a line from standard input, write it
// back with a newline and flush, one write per line, until end of input.
// sentrel's request loops are measured against this.
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!write_all(pending.data() + start, nl + 1 - start)) return 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    pending.push_back('\n');
    if (!write_all(pending.data(), pending.size())) return 1;
  }
  return 0;
}
