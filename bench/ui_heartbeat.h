#pragma once

// The interface thread's heartbeat while the window does something: a 1 ms timer on the event loop, whose
// longest gap between two beats is the longest time the window could not answer.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace velloran::bench {

struct Figures
{
    double longest_stall_ms = 0; // longest gap between two beats
    double p95_gap_ms = 0;
    double until_listed_ms = 0; // from the action to the rows being listed
};

// Runs `action` from the event loop and beats every millisecond until `listed` holds, then 200 ms more so
// that the layout and paint that follow the rows count too.
inline Figures measure(const std::function<void()>& action, const std::function<bool()>& listed)
{
    Figures figures;
    std::vector<double> gaps;
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 last_beat = 0;
    qint64 listed_at = -1;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back((now - last_beat) / 1e6);
        last_beat = now;
        if (listed_at < 0 && listed()) {
            listed_at = now;
            figures.until_listed_ms = now / 1e6;
        }
        if (listed_at >= 0 && now - listed_at > 200'000'000)
            loop.quit();
    });
    clock.start();
    beat.start();
    QTimer::singleShot(0, &loop, action);
    loop.exec();
    std::sort(gaps.begin(), gaps.end());
    figures.longest_stall_ms = gaps.back();
    figures.p95_gap_ms = gaps[gaps.size() * 95 / 100];
    return figures;
}

inline void report(const char* what, std::vector<Figures> runs)
{
    const auto median = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs)
            values.push_back(f.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("%-44s longest stall %7.1f ms   p95 gap %5.1f ms   listed after %7.1f ms  (median of %zu)\n", what,
        median(&Figures::longest_stall_ms), median(&Figures::p95_gap_ms), median(&Figures::until_listed_ms),
        runs.size());
}

} // namespace velloran::bench
