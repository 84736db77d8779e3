#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>

// The seeded plan of a run of kill trials. The run's seed comes from KESTREL_KILL_SEED when it is set
// (else from the system's entropy) and is printed at the start; trial i draws everything it decides
// from seed + i, so a failing trial is replayed alone with KESTREL_KILL_SEED=<its seed> and
// KESTREL_KILL_TRIALS=1. The number of trials comes from KESTREL_KILL_TRIALS, else the default given.
// Counts the stages the kills hit and the run time, for the summary printed at the end.
class KillTrials {
public:
    KillTrials(const char* name, int defaultTrials)
        : m_name(name),
          m_seed(FromEnvironment("KESTREL_KILL_SEED", std::random_device{}())),
          m_count(static_cast<int>(FromEnvironment("KESTREL_KILL_TRIALS", defaultTrials))) {
        std::cout << m_name << ": " << m_count << " trials, seed " << m_seed << " (KESTREL_KILL_SEED)"
                  << std::endl;
    }

    int Count() const { return m_count; }
    std::uint64_t SeedOf(int trial) const { return m_seed + static_cast<std::uint64_t>(trial); }
    std::mt19937_64 RandomOf(int trial) const { return std::mt19937_64(SeedOf(trial)); }

    // What to print beside a failure of `trial` killed after `delay`.
    std::string Replay(int trial, std::chrono::milliseconds delay) const {
        return "trial " + std::to_string(trial) + ", kill after " + std::to_string(delay.count()) +
               " ms; replay alone: KESTREL_KILL_SEED=" + std::to_string(SeedOf(trial)) +
               " KESTREL_KILL_TRIALS=1";
    }

    void CountStage(const std::string& stage) { ++m_stages[stage]; }

    // "<name>: N trials in S s; kills by stage: a 12, b 30, ..."
    std::string Summary() const {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started);
        std::string text = m_name + ": " + std::to_string(m_count) + " trials (seed " +
                           std::to_string(m_seed) + ") in " + std::to_string(seconds.count()) +
                           " s; kills by stage:";
        for (const auto& [stage, count] : m_stages) text += " " + stage + " " + std::to_string(count) + ",";
        text.pop_back();
        return text;
    }

private:
    static std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
        const char* value = std::getenv(name);
        return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
    }

    const std::string m_name;
    const std::uint64_t m_seed;
    const int m_count;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::map<std::string, int> m_stages;
};
