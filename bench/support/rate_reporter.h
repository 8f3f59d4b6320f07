// A console reporter that also keeps the pixel rate ("px/s" counter) of every benchmark by name, so a
// benchmark program can print its paths as ratios to the peers measured in the same run. With
// repetitions, the median replaces the single runs in `rates`; `best` keeps the fastest single run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kov_bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("px/s");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (aggregate || !has_median_[name]) rates[name] = it->second.value;
      if (aggregate) has_median_[name] = true;
      if (!aggregate && it->second.value > best[name]) best[name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> best;

  // The rate kept for a benchmark's full name (with its arguments and "/real_time"); 0 when it did not run.
  double rate(const std::string& name) const {
    const auto it = rates.find(name);
    return it == rates.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, bool> has_median_;
};

}  // namespace kov_bench
