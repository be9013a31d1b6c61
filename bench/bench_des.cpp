// rf_encrypt beside OpenSSL's DES-ECB (libcrypto, legacy provider) on the
// same buffers, at 8 bytes, 1 KiB and 7984 bytes (the working area). Both get
// a new key on every call, as rf_encrypt derives its subkeys on every call;
// OpenSSL keeps its context and cipher and is only re-keyed, its cheapest way
// to take a new key. Prints the throughput ratios at the end.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vktl32.h"

#if defined(VKTL_HAVE_OPENSSL)
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

// Each size must be a multiple of 8, because OpenSSL runs with padding off and encrypt() expects
// as many bytes out as in. None may exceed 7984, the length of the shared buffers.
constexpr size_t kSizes[] = {8, 1024, 7984};
constexpr size_t kKeys = 64;

struct Buffers {
  std::vector<std::array<uint8_t, 8>> keys;
  std::vector<uint8_t> in, out;
  // The fixed seed gives every run the same keys and input, so figures from separate runs are
  // comparable.
  Buffers() : keys(kKeys), in(7984), out(7984) {
    std::mt19937 rng(1);
    for (auto& k : keys)
      for (auto& b : k) b = static_cast<uint8_t>(rng());
    for (auto& b : in) b = static_cast<uint8_t>(rng());
  }
};
// Built on first use. The OpenSsl constructor calls this, so the buffers are complete before that
// object and outlive it.
Buffers& buffers() {
  static Buffers b;
  return b;
}

void BM_rf_encrypt(benchmark::State& st) {
  auto& b = buffers();
  const auto n = static_cast<uint32_t>(st.range(0));
  size_t k = 0;
  for (auto _ : st) {
    // The key index wraps, so iteration 64 uses key 0 again.
    rf_encrypt(b.keys[k++ % kKeys].data(), b.in.data(), n, b.out.data());
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

#if defined(VKTL_HAVE_OPENSSL)
// Members initialise in declaration order, so the providers are loaded before the cipher is
// fetched. Loading a provider explicitly stops OpenSSL from loading the default one by itself,
// hence the second load.
struct OpenSsl {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = false;
  OpenSsl() {
    // The chain stops at the first null or failed step and leaves ok false. Key 0 only serves to
    // bind the cipher to the context; encrypt() replaces it on each call.
    ok = legacy && cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, buffers().keys[0].data(), nullptr, nullptr) &&
         EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ~OpenSsl() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (base) OSSL_PROVIDER_unload(base);
    if (legacy) OSSL_PROVIDER_unload(legacy);
  }
  bool encrypt(const uint8_t* key, const uint8_t* in, int n, uint8_t* out) {
    int len = 0;
    // A null cipher keeps the one already bound and changes only the key. With padding off and n a
    // multiple of 8, the update emits everything, so no final call is needed.
    return EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) && EVP_EncryptUpdate(ctx, out, &len, in, n) &&
           len == n;
  }
};
OpenSsl& openssl() {
  static OpenSsl o;
  return o;
}

void BM_openssl_des_ecb(benchmark::State& st) {
  auto& b = buffers();
  auto& o = openssl();
  if (!o.ok) {
    st.SkipWithError("OpenSSL's DES-ECB (legacy provider) is not available");
    return;
  }
  const auto n = static_cast<int>(st.range(0));
  size_t k = 0;
  for (auto _ : st) {
    if (!o.encrypt(b.keys[k++ % kKeys].data(), b.in.data(), n, b.out.data())) {
      // SkipWithError does not leave the loop by itself, so the break is needed.
      st.SkipWithError("EVP_EncryptUpdate failed");
      break;
    }
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

// Both must compute the same thing, or the timing says nothing.
bool same_output() {
  auto& b = buffers();
  std::vector<uint8_t> ours(7984), theirs(7984);
  for (size_t k = 0; k < kKeys; ++k) {
    rf_encrypt(b.keys[k].data(), b.in.data(), 7984, ours.data());
    // A failed encryption counts as a mismatch, and the outputs are then not compared.
    if (!openssl().encrypt(b.keys[k].data(), b.in.data(), 7984, theirs.data()) || ours != theirs) return false;
  }
  return true;
}
#endif

void sizes(benchmark::internal::Benchmark* bm) {
  for (size_t n : kSizes) bm->Arg(static_cast<int64_t>(n));
}
BENCHMARK(BM_rf_encrypt)->Apply(sizes);
#if defined(VKTL_HAVE_OPENSSL)
BENCHMARK(BM_openssl_des_ecb)->Apply(sizes);
#endif

// Keeps each run's time per call beside the normal console output.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns_per_call;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the run; without, the one run.
    for (const auto& r : runs) {
      // A failed run leaves no entry, which main reports as not measured.
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      // Once a name has a median, its later single runs are skipped; other aggregates such as the
      // mean are never stored.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians_.insert(name);
      else if (r.run_type != Run::RT_Iteration || medians_.count(name)) continue;
      ns_per_call[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#if defined(VKTL_HAVE_OPENSSL)
  if (openssl().ok && !same_output()) {
    std::fprintf(stderr, "bench_des: rf_encrypt and OpenSSL disagree; not timing\n");
    return 1;
  }
#endif
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  std::printf("\nrf_encrypt throughput / OpenSSL DES-ECB throughput, new key per call:\n");
  for (size_t n : kSizes) {
    // Rebuilds the name the library gives a run with one argument, such as "BM_rf_encrypt/1024".
    // Renaming a benchmark function breaks the lookup.
    const std::string arg = "/" + std::to_string(n);
    const auto ours = rec.ns_per_call.find("BM_rf_encrypt" + arg);
    const auto theirs = rec.ns_per_call.find("BM_openssl_des_ecb" + arg);
    if (ours == rec.ns_per_call.end() || theirs == rec.ns_per_call.end()) {
      std::printf("  %5zu bytes: not measured\n", n);
      continue;
    }
    // At equal size, throughput is the inverse of time, so the ratio is their time over ours: 2000
    // ns against 3000 ns prints 1.50x. Bytes per ns times 1000 is MB/s, so 1024 bytes in 2000 ns
    // is 512.0.
    std::printf("  %5zu bytes: %.2fx  (%.0f ns vs %.0f ns per call, %.1f vs %.1f MB/s)\n", n,
                theirs->second / ours->second, ours->second, theirs->second, n * 1e3 / ours->second,
                n * 1e3 / theirs->second);
  }
  return 0;
}
