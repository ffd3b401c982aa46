// The bench programs' truth areas: 4-connected areas of the gates that hold values, so that
// wrong-interval counts can also be taken after removing each area's most common whole fold.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace mirvok_bench {

// 4-connected areas of the gates with values; rays wrap when the sweep is closed.
inline std::vector<int> areas(const std::vector<float>& v, size_t rows, size_t gates, bool closed) {
  std::vector<int> area(v.size(), -1);
  int next = 0;
  std::vector<size_t> stack;
  for (size_t s = 0; s < v.size(); ++s) {
    if (area[s] >= 0 || std::isnan(v[s])) continue;
    stack.push_back(s);
    area[s] = next;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const size_t r = i / gates, g = i % gates;
      auto visit = [&](size_t j) {
        if (area[j] < 0 && !std::isnan(v[j])) {
          area[j] = next;
          stack.push_back(j);
        }
      };
      if (r > 0) visit(i - gates); else if (closed) visit((rows - 1) * gates + g);
      if (r + 1 < rows) visit(i + gates); else if (closed) visit(g);
      if (g > 0) visit(i - 1);
      if (g + 1 < gates) visit(i + 1);
    }
    ++next;
  }
  return area;
}

}  // namespace mirvok_bench
