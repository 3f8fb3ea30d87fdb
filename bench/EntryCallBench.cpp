// SPDX-License-Identifier: Apache-2.0
// Cost of a resolved entry-point call through the SDK binding, against a
// direct call through a plain function pointer to the same library function
// (UFS_IsFingerOn of the stand-in library, which only writes its output).
// Both run in one process; after the usual table it prints the ratio of the
// two times, from the medians when run with --benchmark_repetitions.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/Platform.h"
#include "scanner/SupremaInter.h"

namespace {

SupremaInter* binding = nullptr;
UFS_IsFingerOnFn direct = nullptr;

void BM_DirectPointerCall(benchmark::State& state) {
  UFS_IsFingerOnFn function = direct;
  int fingerOn = 0;
  for (auto _ : state) {
    // Hide the pointer's value from the optimizer, as it is in the binding.
    benchmark::DoNotOptimize(function);
    benchmark::DoNotOptimize(function(1, &fingerOn));
  }
}
BENCHMARK(BM_DirectPointerCall);

void BM_BindingEntryCall(benchmark::State& state) {
  SupremaInter& sdk = *binding;
  int fingerOn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&sdk);
    benchmark::DoNotOptimize(sdk.UFS_IsFingerOn(1, &fingerOn));
  }
}
BENCHMARK(BM_BindingEntryCall);

// The console output, plus the per-call time of each benchmark: the median
// aggregate when there is one, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter()
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.function_name;
      bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians[name])) {
        if (median) medians[name] = true;
        nanoseconds[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  binding = new SupremaInter;
  if (!binding->setLibraryName(KV_FIXTURE_SOME) || !binding->load()) {
    fprintf(stderr, "cannot load %s\n", KV_FIXTURE_SOME);
    return 1;
  }
  int fingerOn = 0;
  binding->UFS_IsFingerOn(1, &fingerOn);  // resolve the entry before timing
  HMODULE module = LoadLibraryA(KV_FIXTURE_SOME);
  direct = procAs<UFS_IsFingerOnFn>(GetProcAddress(module, "UFS_IsFingerOn"));
  if (direct == nullptr) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double through = reporter.nanoseconds["BM_BindingEntryCall"];
  double plain = reporter.nanoseconds["BM_DirectPointerCall"];
  if (through > 0 && plain > 0) {
    printf("binding %.3f ns, direct %.3f ns, ratio binding/direct %.3f%s\n",
           through, plain, through / plain,
           reporter.medians["BM_BindingEntryCall"] ? " (medians)" : "");
  }

  FreeLibrary(module);
  binding->unload();
  delete binding;
  benchmark::Shutdown();
  return 0;
}
