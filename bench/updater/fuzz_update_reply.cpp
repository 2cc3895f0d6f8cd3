// Fuzz target: the input is the body of the update service's answer to a
// check (status 200), handed to the check through its HTTP seam; the same
// bytes are also read as the state file's text. The check ends in exactly one
// of its outcomes (an offer of a named version, nothing, an error with a
// code); a state read is written and reads back the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/fuzz_support.h"
#include "updater/updater.h"

using namespace quorvel::updater;
using quorvel::fuzz::expect;

namespace {

// The host system with a fixed machine identifier, so that the install id
// never touches the state file.
class FixedIdSystem : public System {
 public:
  std::string machine_identifier() override { return "fuzz-machine-identifier"; }
  bool write_probe(const fs::path& dir) override { return real_->write_probe(dir); }
  std::optional<std::uint64_t> free_bytes(const fs::path& dir) override { return real_->free_bytes(dir); }
  ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout) override {
    return real_->run_tool(argv, timeout);
  }
  std::optional<std::string> start_detached(const DetachedStart& start) override {
    return real_->start_detached(start);
  }
  std::optional<std::string> rename_path(const fs::path& from, const fs::path& to) override {
    return real_->rename_path(from, to);
  }
  long process_id() override { return real_->process_id(); }
  const ToolPaths& tools() const override { return real_->tools(); }

 private:
  std::shared_ptr<System> real_ = host_system({.machine_id_files = {}});
};

const Updater& updater(std::string* body) {
  static const Updater u([body] {
    Installation inst;
    inst.executable = quorvel::fuzz::scratch_dir() / "bin" / "Quorvel1";
    inst.state_dir = quorvel::fuzz::scratch_dir() / "data";
    UpdaterOptions o;
    o.installation = inst;
    o.system = std::make_shared<FixedIdSystem>();
    o.http = [body](const HttpRequest&) {
      HttpResponse r;
      r.status = 200;
      r.body = *body;
      return r;
    };
    o.cloud_uid = [] { return std::int64_t{0}; };
    o.current_version = "V 0.9.9.5.1";
    return o;
  }());
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::string body;
  body.assign(quorvel::fuzz::input_text(data, size));
  const CheckResult r = updater(&body).check("http://127.0.0.1:9");
  expect(!(r.offer && r.error), "a check gives an offer or an error, not both");
  if (r.offer) expect(!r.offer->latest.empty(), "an offer names its version");
  if (r.error) expect(!r.error->err.empty(), "an error has a code");

  const UpdateState state = parse_state(body);
  expect(parse_state(state_text(state)) == state, "a state read is written and reads back the same");
  return 0;
}
