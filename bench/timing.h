// Timing helpers of the benchmark programs: the median of several runs in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace mirvok_bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double time_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  return median(t);
}

// The median CPU time of the calling thread in milliseconds: steadier than the wall clock on a
// loaded machine, for work that stays on one thread.
template <class F>
double thread_cpu_time_ms(int runs, F&& f) {
  const auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double a = now();
    f();
    t.push_back(now() - a);
  }
  return median(t);
}

}  // namespace mirvok_bench
