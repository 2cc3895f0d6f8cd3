// Model files a person may put into the asset folder, in their worst shapes:
// the page's robot description of a file whose mesh name repeats the arm's
// package prefix (at the size cap, and 8 MB), and the self-collision model
// built and checked from an arm file with 64,000 (and 512) fixed joints
// between links that are not there, one with 16,000 (and 512) links that
// all name one small mesh, and one whose 8 links name one 32 MiB mesh.
// Counters: whether the file was refused, the peak memory of the run
// (peak_mib) and, for the checks, the time of one check (check_ms).
// Targets: a file within the caps is described or built in well under a
// second; a file past them is refused at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "arm/arm_description.h"
#include "bench/process_memory.h"
#include "robot_model/self_collision.h"
#include "robot_model/stl_mesh.h"
#include "robot_model/urdf_export.h"
#include "tests/robot_model/asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::robot_model;

using test::AssetFolder;

// The arm file of an asset folder: its path.
fs::path write_arm(const AssetFolder& f, const std::string& body) {
  return f.urdf("quorvel1_urdf_1113.urdf", test::robot("arm", body));
}

std::string link(const std::string& name, const std::string& mesh) {
  return "<link name=\"" + name + "\"><visual><geometry><mesh filename=\"" + std::string(MESH_PREFIX) + mesh +
         "\"/></geometry></visual></link>\n";
}

void reset_peak(const benchmark::State&) { quorvel::bench::reset_peak_memory(); }

void report(benchmark::State& state, bool refused) {
  state.counters["refused"] = refused;
  state.counters["peak_mib"] = quorvel::bench::peak_memory_mib();
}

// One link whose mesh name is the arm's package prefix over and over, in a
// file of about range(0) bytes.
void BM_DescribeRepeatedPrefix(benchmark::State& state) {
  AssetFolder f;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string name;
  while (name.size() + 200 < bytes) name += MESH_PREFIX;
  const fs::path file = write_arm(f, link("base_link", name + "a.STL"));
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(export_kinematics(file));
    } catch (const UrdfError&) {
      refused = true;
    }
  }
  report(state, refused);
}
BENCHMARK(BM_DescribeRepeatedPrefix)
    ->Arg(1'000'000)
    ->Arg(8'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->Setup(reset_peak);

// Builds the model of the folder and checks one pose; the build's time is
// the benchmark's, the check's a counter.
void build_and_check(benchmark::State& state, const AssetFolder& f) {
  bool refused = false;
  double check_ms = 0;
  for (auto _ : state) {
    SelfCollisionModel model({[&] { return f.root(); }, {}});
    refused = !model.available();
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model.check_all(quorvel::arm::DEFAULT_POSITION));
    check_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  report(state, refused);
  state.counters["check_ms"] = check_ms;
}

const TriangleList& unit_box() {
  static const TriangleList b = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.01, 0.01, 0.01));
  return b;
}

// An arm file of `body` whose links name the small mesh "box.STL", built
// and checked.
void build_with_small_mesh(benchmark::State& state, const std::string& body) {
  AssetFolder f;
  write_arm(f, body);
  f.mesh("visual", "box.STL", unit_box());
  build_and_check(state, f);
}

// Two links with meshes and range(0) fixed joints between links that are not there.
void BM_BuildFixedJointsBetweenMissingLinks(benchmark::State& state) {
  std::string body = link("a", "box.STL") + link("b", "box.STL");
  for (int i = 0; i < state.range(0); ++i) {
    body += "<joint name=\"f" + std::to_string(i) + "\" type=\"fixed\"><parent link=\"m" + std::to_string(i) +
            "\"/><child link=\"n" + std::to_string(i) + "\"/></joint>\n";
  }
  build_with_small_mesh(state, body);
}

// range(0) links, all naming one small mesh.
void BM_BuildManyLinks(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < state.range(0); ++i) body += link("l" + std::to_string(i), "box.STL");
  build_with_small_mesh(state, body);
}

// Once at the cap, once far past it.
void at_cap_and_far_past(benchmark::internal::Benchmark* b, std::int64_t past) {
  b->Arg(512)->Arg(past)->Iterations(1)->Unit(benchmark::kMillisecond)->Setup(reset_peak);
}
BENCHMARK(BM_BuildFixedJointsBetweenMissingLinks)->Apply([](auto* b) { at_cap_and_far_past(b, 64'000); });
BENCHMARK(BM_BuildManyLinks)->Apply([](auto* b) { at_cap_and_far_past(b, 16'000); });

// 8 links naming one mesh of 32 MiB (671,087 small triangles on a grid).
void BM_BuildEightLinksOneLargeMesh(benchmark::State& state) {
  AssetFolder f;
  {
    TriangleList mesh;
    const std::size_t n = ((std::size_t{32} << 20) - 84) / 50;
    mesh.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Eigen::Vector3d p(static_cast<double>(k % 1000) * 1e-3, static_cast<double>(k / 1000) * 1e-3, 0);
      mesh.push_back({p, p + Eigen::Vector3d(5e-4, 0, 0), p + Eigen::Vector3d(0, 5e-4, 1e-4)});
    }
    f.mesh("visual", "large.STL", mesh);
  }
  std::string body;
  for (int i = 0; i < 8; ++i) body += link("l" + std::to_string(i), "large.STL");
  write_arm(f, body);
  reset_peak(state);
  build_and_check(state, f);
}
BENCHMARK(BM_BuildEightLinksOneLargeMesh)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
