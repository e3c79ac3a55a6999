// Feeds GCC's -fsanitize-coverage=trace-pc into libFuzzer, which reads only the coverage that
// clang emits (8-bit counters): each edge's return address is hashed into a counter table that
// is registered with libFuzzer at start-up. Linked into every fuzz target before the libFuzzer
// runtime, so that this __sanitizer_cov_trace_pc is the one used. Compiled without coverage or
// sanitizers: it runs on every edge of the code under test.
#include <cstdint>

namespace {

constexpr uintptr_t kCounters = 1 << 16;
uint8_t counters[kCounters];
uintptr_t pcs[kCounters * 2];

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

__attribute__((constructor)) static void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  for (uintptr_t i = 0; i < kCounters; i++) pcs[2 * i] = i + 1;
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}

void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15u;
  counters[(pc >> 48) & (kCounters - 1)]++;
}

}  // extern "C"
