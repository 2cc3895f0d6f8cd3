// Speed of the depth-capped JSON reader on the shapes that cost a reader the
// most per byte, each about 1 MiB (the largest request the control port
// takes): many empty objects, one object with many members, nesting just
// within the cap, one long text, many numbers, and (refused) nesting far
// beyond the cap. Target: every accepted shape parses within 50 ms; the
// argument is the size in KiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/json_read.h"

namespace {

using quorvel::JsonParse;
using quorvel::MAX_JSON_DEPTH;
using quorvel::parse_json_capped;

// A list of copies of item up to about `bytes`.
std::string list_of(const std::string& item, std::size_t bytes) {
  std::string text = "[";
  while (text.size() + item.size() + 2 <= bytes) {
    if (text.size() > 1) text += ',';
    text += item;
  }
  return text + "]";
}

std::string empty_objects(std::size_t bytes) { return list_of("{}", bytes); }

std::string many_members(std::size_t bytes) {
  std::string text = "{";
  char key[32];
  for (int i = 0; text.size() + 16 <= bytes; ++i) {
    std::snprintf(key, sizeof key, "%s\"k%07d\":0", i ? "," : "", i);
    text += key;
  }
  return text + "}";
}

// Lists nested to the cap, side by side in one list.
std::string deep_lists(std::size_t bytes) {
  const std::string deep(MAX_JSON_DEPTH, '[');
  return list_of(deep + std::string(MAX_JSON_DEPTH, ']'), bytes);
}

std::string long_text(std::size_t bytes) {
  std::string text(bytes, 'a');
  text.front() = text.back() = '"';
  return text;
}

std::string numbers(std::size_t bytes) { return list_of("-12.5e-3", bytes); }

std::string too_deep(std::size_t bytes) { return std::string(bytes, '['); }

// The time of a parse; freeing the document it gives (the caller's part,
// done by the library's destructor) is timed apart, in the counter free_ms.
void run(benchmark::State& state, const std::function<std::string(std::size_t)>& shape, bool accepted) {
  using Clock = std::chrono::steady_clock;
  const std::string text = shape(static_cast<std::size_t>(state.range(0)) * 1024);
  Clock::duration freeing{};
  for (auto _ : state) {
    auto parsed = std::make_unique<JsonParse>(parse_json_capped(text));
    if (static_cast<bool>(*parsed) != accepted) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(parsed->value);
    state.PauseTiming();
    const Clock::time_point start = Clock::now();
    parsed.reset();
    freeing += Clock::now() - start;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["free_ms"] = std::chrono::duration<double, std::milli>(freeing).count() /
                              static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_EmptyObjects(benchmark::State& state) { run(state, empty_objects, true); }
void BM_ManyMembers(benchmark::State& state) { run(state, many_members, true); }
void BM_DeepLists(benchmark::State& state) { run(state, deep_lists, true); }
void BM_LongText(benchmark::State& state) { run(state, long_text, true); }
void BM_Numbers(benchmark::State& state) { run(state, numbers, true); }
void BM_TooDeep(benchmark::State& state) { run(state, too_deep, false); }

BENCHMARK(BM_EmptyObjects)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyMembers)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepLists)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongText)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Numbers)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TooDeep)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
