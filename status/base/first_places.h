// Finding repeats in lists that outside input can make long (100,000 links in one answer) without
// an allocation per entry: one flat table of indexes, probed in order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel {

// For each of `count` entries, the index of the first entry equal to it (its own index if none
// comes before). `hash(i)` and `equal(i, j)` look at the entries by index.
template <class Hash, class Equal>
std::vector<std::uint32_t> first_places(size_t count, Hash hash, Equal equal) {
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<std::uint32_t> table(slots, 0);  // index + 1; 0 is free
  std::vector<std::uint32_t> first(count);
  for (size_t i = 0; i < count; ++i) {
    size_t at = hash(i) & (slots - 1);
    while (table[at] != 0 && !equal(table[at] - 1, i)) at = (at + 1) & (slots - 1);
    if (table[at] == 0) table[at] = static_cast<std::uint32_t>(i + 1);
    first[i] = table[at] - 1;
  }
  return first;
}

// Keeps the entries of `list` that are their own first place (as first_places gives them), in order.
template <class T>
void keep_first_places(std::vector<T>& list, const std::vector<std::uint32_t>& first) {
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (first[i] == i) {
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
  list.resize(kept);
}

}  // namespace ostrel
