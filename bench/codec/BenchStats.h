#pragma once
// Minimum, median and 95th percentile of a series of samples, printed in one line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace bench {

struct Stats
{
    double min = 0, median = 0, p95 = 0, mean = 0;
};

inline Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.median = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, (v.size() * 95 + 99) / 100 - 1)];
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

inline void print(const char *label, const std::vector<double> &v, const char *unit = "ms")
{
    const Stats s = stats(v);
    std::printf("%-34s min %8.3f  median %8.3f  p95 %8.3f  mean %8.3f %s  (n=%zu)\n", label,
                s.min, s.median, s.p95, s.mean, unit, v.size());
}

inline double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this process, every thread, in milliseconds.
inline double cpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace bench
