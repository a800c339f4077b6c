// Cost of dispatching one request message (parse, registry lookup, adapter,
// handler, reply) against the bare parse + compact dump of the same message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "tilvane/tilvane.hpp"

namespace {

const std::string kMessage = R"({"request":"echoAndModify","data":["abc"]})";

void ParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = tilvane::Json::parse(kMessage);
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ParseAndDump);

void ParseAndDispatch(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = tilvane::dispatchJsonRequest(tilvane::Json::parse(kMessage));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(ParseAndDispatch);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The median when repetitions are asked for, the single run otherwise.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // The demo's handler without its console line, so the figure is the library's.
  tilvane::add("echoAndModify", tilvane::OneStringHandler([](const std::string& v) {
                 return "'" + v + "' modified by back-end";
               }));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.times["ParseAndDump"];
  const double dispatch = reporter.times["ParseAndDispatch"];
  if (base > 0)
    std::printf("dispatch / parse+dump = %.2f (target <= 1.5)\n", dispatch / base);
  benchmark::Shutdown();
  return 0;
}
