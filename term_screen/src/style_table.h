// The styles a Screen's cells use, each once, reached by a 16-bit index
// kept in every cell (index 0 is the default style). The Screen looks a
// style up only when the program changes it, not for every character.
// Bounded: at most max_styles; when it is full the Screen keeps only the
// styles its cells and history still use, renumbered (see renumbered()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "term_screen/screen.h"

namespace term_screen {

struct Style {
  std::uint8_t attributes = 0;  // StyleAttribute bits
  Colour foreground;
  Colour background;
  friend bool operator==(const Style&, const Style&) = default;
};

class StyleTable {
 public:
  static constexpr std::size_t max_styles = 65536;

  StyleTable() : styles_(1) {}

  const Style& at(std::uint16_t index) const { return styles_[index]; }
  std::size_t size() const { return styles_.size(); }

  // The index of `style`, added if new; nothing when the table is full.
  std::optional<std::uint16_t> find_or_add(const Style& style) {
    const std::uint64_t k = key(style);
    if (k == 0) return std::uint16_t{0};
    if (const auto found = index_.find(k); found != index_.end()) return found->second;
    if (styles_.size() == max_styles) return std::nullopt;
    const auto index = static_cast<std::uint16_t>(styles_.size());
    styles_.push_back(style);
    index_.emplace(k, index);
    return index;
  }

  // Keeps only the styles whose indexes `used` marks (index 0 always),
  // renumbered in order; returns old index -> new index.
  std::vector<std::uint16_t> renumbered(const std::vector<bool>& used) {
    std::vector<std::uint16_t> to(styles_.size(), 0);
    std::vector<Style> kept(1);
    index_.clear();
    for (std::size_t i = 1; i < styles_.size(); ++i) {
      if (!used[i]) continue;
      to[i] = static_cast<std::uint16_t>(kept.size());
      index_.emplace(key(styles_[i]), to[i]);
      kept.push_back(styles_[i]);
    }
    styles_ = std::move(kept);
    return to;
  }

 private:
  // Distinct styles, distinct keys; the default style 0.
  static std::uint64_t key(const Style& s) {
    const auto colour = [](const Colour& c) -> std::uint64_t {
      switch (c.kind) {
        case Colour::Kind::Default:
          return 0;
        case Colour::Kind::Palette:
          return (1ULL << 24) | c.index;
        case Colour::Kind::Rgb:
          return (2ULL << 24) | (std::uint64_t{c.red} << 16) | (std::uint64_t{c.green} << 8) | c.blue;
      }
      return 0;
    };
    return std::uint64_t{s.attributes} | (colour(s.foreground) << 8) | (colour(s.background) << 34);
  }

  std::vector<Style> styles_;
  std::unordered_map<std::uint64_t, std::uint16_t> index_;
};

}  // namespace term_screen
