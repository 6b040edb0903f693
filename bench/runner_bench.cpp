// Cost of one run_command of /bin/true against a bare posix_spawn + waitpid of the same program, in
// the same run. The runner adds a pipe for the joined output, a pidfd, the poll loop over the
// interrupt pipe, output and pidfd, a read to end of file, the reap and the UTF-8 pass; the rest
// (clone, exec, the program's own start) is common to both. Prints the ratio of the medians of
// the two wall times; the runner's goal is at most 1.2.
//
// Repetitions are interleaved at random (see main), so load from other work on the machine falls
// on both sides alike. Any benchmark flag may be given, e.g. --benchmark_repetitions=20.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "interrupt.h"
#include "runner.h"

extern char** environ;

namespace ostrel {
namespace {

void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunCommandTrue(benchmark::State& state) {
  const std::vector<std::string> cmd = {"/bin/true"};
  for (auto _ : state) {
    std::string out = run_command(cmd, 2.0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Collects each benchmark's per-iteration wall times (one per repetition) while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, std::vector<double>> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  ostrel::install_interrupt_handler();  // as in the program: the runner polls its wake-up pipe
  // Defaults that the command line can override: ten repetitions, interleaved.
  std::vector<char*> args(argv, argv + argc);
  char reps[] = "--benchmark_repetitions=10";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps, interleave});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  ostrel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.times;
  const auto spawn = t.find("BM_PosixSpawnTrue"), runner = t.find("BM_RunCommandTrue");
  if (spawn == t.end() || runner == t.end()) return 0;  // filtered out
  const double s = ostrel::median(spawn->second), r = ostrel::median(runner->second);
  std::printf("\nmedian posix_spawn + waitpid   %8.1f us (%zu repetitions)\n", s, spawn->second.size());
  std::printf("median run_command             %8.1f us (%zu repetitions)\n", r, runner->second.size());
  std::printf("ratio run_command / posix_spawn: %.3f (goal at most 1.2)\n", r / s);
  return 0;
}
