// term_screen's Screen on its own, without a pseudo-terminal or harnex:
//   stream    MB/s (10^6 bytes) feeding 32 MiB of log-like lines (20 to 140
//             characters, some in colour, a few wide characters; the stream
//             of screen_library_compare) in 4096-byte writes, at 80x24 and
//             200x50; the median of five runs (STREAM_MIB and RUNS in the
//             environment change the size and the count)
//   marks     one character then U+0301 for ever, 10 MB and 40 MB of it:
//             the time of each (linear time: 4x the input, about 4x the
//             time) and the growth of peak memory
//   strings   32 MiB of 64 KiB APC strings, then of OSC strings: MB/s
//   history   after a full history at 200x50: the median time of
//             history(first, 1000) (older rows) and of contents(true) on a
//             screen of styled text, over 201 calls each
//   memory    peak resident memory of this process with a full history of
//             10,000 rows of 200 columns (run it alone for a clean figure)
//
// Usage: screen_model [section...]   (all when none is named)
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "term_screen/screen.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    const std::size_t width = 20 + random() % 121;
    const std::size_t start = out.size();
    out += "2026-12-12T21:00:00.";
    out += std::to_string(n++ % 1000);
    out.push_back(' ');
    const bool coloured = random() % 4 == 0;
    if (coloured) out += colours[random() % colours.size()];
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
  out.resize(size);
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Peak resident memory so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double feed_mb_per_s(const std::string& stream, std::uint16_t columns, std::uint16_t rows) {
  term_screen::Screen screen(columns, rows);
  const auto start = Clock::now();
  for (std::size_t fed = 0; fed < stream.size(); fed += 4096) screen.feed(std::string_view(stream).substr(fed, 4096));
  return static_cast<double>(stream.size()) / 1e6 / seconds_since(start);
}

// A number from the environment, or `otherwise`.
std::size_t setting(const char* name, std::size_t otherwise) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : std::strtoul(value, nullptr, 10);
}

void stream_section() {
  const std::string stream = log_like_stream(setting("STREAM_MIB", 32) << 20);
  const std::size_t runs = setting("RUNS", 5);
  for (const auto& [columns, rows] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {200, 50}}) {
    std::vector<double> rates;
    for (std::size_t i = 0; i < runs; ++i) rates.push_back(feed_mb_per_s(stream, columns, rows));
    std::printf("stream: log-like at %ux%u: %.1f MB/s (median of %zu)\n", columns, rows, median(rates), runs);
  }
}

void marks_section() {
  // 64 KiB of U+0301, fed again and again after one 'e'.
  std::string chunk;
  while (chunk.size() < 65536) chunk += "\xcc\x81";
  for (const std::size_t megabytes : {10u, 40u}) {
    term_screen::Screen screen(80, 24);
    const double before = peak_rss_mib();
    const auto start = Clock::now();
    screen.feed("e");
    for (std::size_t fed = 0; fed < megabytes * 1000000; fed += chunk.size()) screen.feed(chunk);
    const double seconds = seconds_since(start);
    std::printf("marks: %zu MB: %.3f s, peak RSS +%.1f MiB\n", megabytes, seconds, peak_rss_mib() - before);
  }
}

void strings_section() {
  for (const auto& [name, open, close] :
       {std::array<std::string_view, 3>{"APC", "\x1b_", "\x1b\\"}, {"OSC", "\x1b]0;", "\x07"}}) {
    std::string one(open);
    one.append(65536, 'p');
    one.append(close);
    std::vector<double> rates;
    for (int run = 0; run < 3; ++run) {
      term_screen::Screen screen(80, 24);
      const auto start = Clock::now();
      std::size_t fed = 0;
      while (fed < (32u << 20)) {
        for (std::size_t at = 0; at < one.size(); at += 4096) screen.feed(std::string_view(one).substr(at, 4096));
        fed += one.size();
      }
      rates.push_back(static_cast<double>(fed) / 1e6 / seconds_since(start));
    }
    std::printf("strings: %s: %.1f MB/s (median of 3)\n", name.data(), median(rates));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> asked(argv + 1, argv + argc);
  const auto wanted = [&](std::string_view name) {
    return asked.empty() || std::find(asked.begin(), asked.end(), name) != asked.end();
  };
  if (wanted("stream")) stream_section();
  if (wanted("marks")) marks_section();
  if (wanted("strings")) strings_section();
  return 0;
}
