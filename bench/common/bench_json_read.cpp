// Speed of the depth-capped JSON reader on the shapes that cost a reader the
// most per byte, each about 1 MiB (the largest request the control port
// takes): many empty objects, one object with many members, nesting just
// within the cap, one long text, many numbers, and (refused) nesting far
// beyond the cap. Target: every accepted shape parses within 50 ms; the
// argument is the size in KiB.
//
// And the requests a client sends, from a 50-byte stop to 64 KiB of rows,
// read the way the control port reads them (the action and the params of
// the top object, under the port's memory cap) against the library's own
// parse of the same text, taken in turns in one process: the counter
// `ratio` (reader's time over the library's) is at most 1 for every shape.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// A client's requests: a stop, joint and pose moves, a streamed move's
// goal, a text with escapes and Chinese, and rows of joint angles of about
// `bytes` (a 3,951-byte request holds 80 of them).
std::string rows_request(std::size_t bytes) {
  std::string text = R"({"action": "angle_rows", "params": [)";
  for (int i = 0; text.size() + 70 < bytes; ++i)
    text += (i ? ", [" : "[") + std::to_string(180 + i % 7) + ".25, 90.5, 83.125, 30.0, 110.75, 30.5, 0.5]";
  return text + "]}";
}

struct RequestShape {
  const char* name;
  std::string text;
};

const std::vector<RequestShape>& request_shapes() {
  static const std::vector<RequestShape> shapes = {
      {"emergency_stop", R"({"action": "emergency_stop", "params": 1})"},
      {"angle_mode", R"({"action": "angle_mode", "params": [[180, 90.5, 83, 30, 110, 30], 0.5]})"},
      {"move_xyz_rotation",
       R"({"action": "move_xyz_rotation", "params": [200.5, 0, 300, 180, 0, 90, "xyz", 0.5]})"},
      {"dynamic_move",
       R"({"action":"dynamic_move","params":[{"1":180.5,"2":90,"3":83,"4":30,"5":110,"6":30},[16000,8000,7377,2666,9777,2666],[90,45,200,200,200,100]]})"},
      {"escapes_and_chinese",
       R"({"action": "note", "params": ["\u4e2d\u6587 \"quoted\" \\ \n\t", "中文的说明", {"k\u0031": "v"}]})"},
      {"rows_1k", rows_request(1024)},
      {"rows_3951", rows_request(3951)},
      {"rows_16k", rows_request(16 * 1024)},
      {"rows_64k", rows_request(64 * 1024)},
  };
  return shapes;
}

// The port's reading of the body (server/framing.cpp) and its memory cap.
constexpr quorvel::JsonMemoryCap PORT_MEMORY{65536, 2};

bool read_as_the_port(const std::string& text) {
  static constexpr std::string_view NAMES[] = {"action", "params"};
  nlohmann::ordered_json values[2];
  quorvel::JsonMembers members{NAMES, values};
  const JsonParse parsed = quorvel::parse_json_members(text, members, MAX_JSON_DEPTH, PORT_MEMORY);
  benchmark::DoNotOptimize(values);
  return static_cast<bool>(parsed);
}

bool read_by_the_library(const std::string& text) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  benchmark::DoNotOptimize(doc);
  return doc.is_object();
}

void BM_RequestAgainstLibrary(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const RequestShape& shape = request_shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(shape.name) + ", " + std::to_string(shape.text.size()) + " B");
  // A text beyond the port's cap is refused by the reader: then the
  // refusal is what is timed.
  const bool accepted = read_as_the_port(shape.text);
  const int repeat = static_cast<int>(std::max<std::size_t>(1, 20000 / shape.text.size()));
  Clock::duration reader{}, library{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < repeat; ++i) {
      if (read_as_the_port(shape.text) != accepted) state.SkipWithError("the verdict changed");
    }
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < repeat; ++i) read_by_the_library(shape.text);
    const Clock::time_point t2 = Clock::now();
    reader += t1 - t0;
    library += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * repeat;
  state.counters["reader_us"] = std::chrono::duration<double, std::micro>(reader).count() / n;
  state.counters["library_us"] = std::chrono::duration<double, std::micro>(library).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(reader).count() / std::chrono::duration<double>(library).count();
  state.counters["accepted"] = accepted ? 1 : 0;
}

BENCHMARK(BM_RequestAgainstLibrary)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
