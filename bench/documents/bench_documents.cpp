// Speed of the scene text and of teach playback on a full-sized scene: 200
// targets, 50 motions of 8 entries and a 60 s teach recording at 50 Hz
// (3000 points). Targets: writing the scene within 5 ms, reading it (parse,
// clamps, validation) within 10 ms, densify plus playback of the recording
// within 2 ms; a hostile scene of 1 MiB read and keyed within 100 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "documents/scene_model.h"
#include "documents/scene_store.h"
#include "documents/teach_model.h"

namespace {

using namespace quorvel::documents;
using teach_model::Row;
using teach_model::Rows;

// A 60 s hand-guided path: slow sweeps of every joint, 3000 rows at 50 Hz.
Rows recording() {
  Rows rows;
  for (int k = 0; k < 3000; ++k) {
    const double t = k * 0.02;
    rows.push_back({170 + 60 * std::sin(t / 7), 90 + 30 * std::sin(t / 3), 80 + 40 * std::sin(t / 5),
                    160 + 90 * std::sin(t / 4), 110 + 50 * std::sin(t / 6), 160 + 100 * std::sin(t / 2)});
  }
  return rows;
}

Json full_scene() {
  Json doc = scene_model::new_scene("bench");
  for (int i = 0; i < 200; ++i) {
    const double f = i * 0.731;
    doc["targets"].push_back(
        {{"name", "target " + std::to_string(i)},
         {"joints_deg",
          {180 + std::sin(f) * 90, 90 + std::cos(f) * 40, 83.25 + f / 10, 30.5, 110.125, 30 + f}},
         {"tcp",
          {{"xyz_mm", {250.123456 + f, -12.5 * f, 300.0625}},
           {"euler_xyz_deg", {180.0, 0.0005 * i, 90.3333}}}}});
  }
  for (int m = 0; m < 50; ++m) {
    Json entries = Json::array();
    for (int e = 0; e < 8; ++e) {
      if (e % 4 == 3) {
        entries.push_back({{"type", "wait"}, {"seconds", 0.5 + e}});
      } else {
        entries.push_back({{"type", "move"},
                           {"target", (m * 8 + e) % 200},
                           {"motion", e % 2 ? "linear" : "joint"},
                           {"speed", 0.25 + e * 0.05}});
      }
    }
    doc["motions"].push_back(
        {{"name", "motion " + std::to_string(m)}, {"sync_real", false}, {"entries", entries}});
  }
  doc["tool"] = {{"kind", "gripper"},
                 {"angle_deg", 45.0},
                 {"vacuum", "off"},
                 {"tcp_z_mm", {{"gripper", 120.0}, {"suction", 95.5}}}};
  doc["gripper"] = {{"loaded", true}, {"angle_deg", 45.0}};
  doc["teaches"] =
      Json::array({{{"name", "sweep"},
                    {"hz", 50.0},
                    {"speed", 1.0},
                    {"sync_real", false},
                    {"points", teach_model::encode_points_json(recording())},
                    {"actions", Json::array({{{"at", 1500}, {"type", "wait"}, {"seconds", 1.0}}})}}});
  doc["pose"] = {{"joints_deg", {180, 90, 83, 30, 110, 30}}};
  return doc;
}

void BM_SceneToJson(benchmark::State& state) {
  const Json doc = full_scene();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = scene_model::to_json(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SceneToJson)->Unit(benchmark::kMillisecond);

void BM_SceneFromJson(benchmark::State& state) {
  const std::string text = scene_model::to_json(full_scene());
  for (auto _ : state) {
    Loaded loaded = scene_model::from_json(text);
    if (!loaded) state.SkipWithError(loaded.error.c_str());
    benchmark::DoNotOptimize(loaded.document);
  }
}
BENCHMARK(BM_SceneFromJson)->Unit(benchmark::kMillisecond);

// A scene of 1 MiB whose bulk is one member the format does not name,
// carried through: 350,000 empty objects in a list (argument 0) or one
// object of 80,000 members (argument 1). Reading it and taking its
// dirty-check key, as opening a scene does, stays linear in its size.
void BM_SceneWithCarriedBulk(benchmark::State& state) {
  std::string bulk;
  if (state.range(0) == 0) {
    bulk = "[{}";
    while (bulk.size() < (1u << 20)) bulk += ",{}";
    bulk += "]";
  } else {
    bulk = "{";
    for (int i = 0; bulk.size() < (1u << 20); ++i) bulk += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 0";
    bulk += "}";
  }
  const std::string text =
      R"({"format": "quorvel1-robot", "version": 1, "targets": [], "motions": [], "bulk": )" + bulk + "}";
  for (auto _ : state) {
    Loaded loaded = scene_model::from_json(text);
    if (!loaded) state.SkipWithError(loaded.error.c_str());
    const std::string key = scene_store::scene_key(*loaded.document);
    benchmark::DoNotOptimize(key.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SceneWithCarriedBulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decoding the recording's point strings, as a playback request does first.
void BM_DecodePoints(benchmark::State& state) {
  const Json points = teach_model::encode_points_json(recording());
  for (auto _ : state) {
    teach_model::Decoded d = teach_model::decode_points(points);
    benchmark::DoNotOptimize(d.rows.data());
  }
}
BENCHMARK(BM_DecodePoints)->Unit(benchmark::kMillisecond);

// Playback (densify included) at full speed (3000 points) and at half
// speed (densified to 5999 points): the argument is the speed in percent.
void BM_DensifyAndPlayback(benchmark::State& state) {
  const Rows rows = recording();
  const double speed = static_cast<double>(state.range(0)) / 100.0;
  std::size_t points = 0;
  for (auto _ : state) {
    const teach_model::Playback play = teach_model::playback(rows, teach_model::HZ, speed);
    points = play.points.size();
    benchmark::DoNotOptimize(play.points.data());
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_DensifyAndPlayback)->Arg(100)->Arg(50)->Arg(25)->Unit(benchmark::kMillisecond);

void BM_Densify(benchmark::State& state) {
  const Rows rows = recording();
  const double speed = static_cast<double>(state.range(0)) / 100.0;
  for (auto _ : state) {
    const teach_model::Densified dense = teach_model::densify(rows, teach_model::HZ, speed);
    benchmark::DoNotOptimize(dense.rows.data());
  }
}
BENCHMARK(BM_Densify)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
