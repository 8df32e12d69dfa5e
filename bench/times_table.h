// The bench programs' main: the usual console output, then a table of their own made from
// each run's adjusted real time, by benchmark name (runs that failed are left out). With
// --benchmark_repetitions the table takes each benchmark's fastest repetition, the one that
// other work on a shared machine disturbed least.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvel::bench {

using Times = std::map<std::string, double>;

inline int RunWithTable(int argc, char** argv, std::function<void(const Times&)> table) {
  class Reporter : public benchmark::ConsoleReporter {
   public:
    explicit Reporter(std::function<void(const Times&)> t) : table_(std::move(t)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) {
        if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
        auto [it, fresh] = times_.try_emplace(r.benchmark_name(), r.GetAdjustedRealTime());
        if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
      }
      ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
      ConsoleReporter::Finalize();
      table_(times_);
    }

   private:
    std::function<void(const Times&)> table_;
    Times times_;
  };

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter(std::move(table));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace korvel::bench
