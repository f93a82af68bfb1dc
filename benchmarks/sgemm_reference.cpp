// The direct BLAS product that the benchmark table measures the library against.
//
//   sgemm_reference --info           prints the processor, the instruction-set level and the BLAS core
//   sgemm_reference [benchmark flags] times C = A·B at 1024³ in the four transpositions
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 1024;

void sgemm(benchmark::State& state) {
  const auto a_trans = state.range(0) ? CblasTrans : CblasNoTrans;
  const auto b_trans = state.range(1) ? CblasTrans : CblasNoTrans;
  std::vector<float> a(kSize * kSize, 0.5f), b(kSize * kSize, 0.25f), c(kSize * kSize);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, a_trans, b_trans, kSize, kSize, kSize, 1.0f, a.data(), kSize, b.data(), kSize,
                0.0f, c.data(), kSize);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(sgemm)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"ta", "tb"})->Unit(benchmark::kMillisecond);

std::string processor() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--info") == 0) {
    // The best level that this processor offers among those the library is built for.
    const std::int64_t levels = hwy::SupportedTargets() & (HWY_SSSE3 | HWY_SSE4 | HWY_AVX2 | HWY_AVX3);
    const std::int64_t best = levels & -levels;
    std::cout << "processor: " << processor() << "\n"
              << "instruction-set level: " << hwy::TargetName(best) << "\n"
              << "BLAS core: " << openblas_get_corename() << ", " << openblas_get_num_threads()
              << " threads\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
