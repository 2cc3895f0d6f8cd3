// A short exchange with a running program's control port, as a client
// program would make it: read the angles, make one small joint move, stop
// the arm and release the stop. Prints each request and reply; exits 1 at
// the first reply that is missing or not what the protocol answers.
//   port_exchange <port>
#include <cstdio>
#include <exception>
#include <string>

#include "common/json.h"
#include "tests/server/tcp_client.h"

namespace {

using Json = nlohmann::ordered_json;

Json ask(quorvel::server::testing::TcpClient& c, const char* action, const Json& params) {
  const auto reply = c.ask(action, params);
  std::printf("%s %s -> %s\n", action, params.dump().c_str(), reply ? reply->c_str() : "(closed)");
  if (!reply) throw std::runtime_error(std::string(action) + ": the server closed the connection");
  return Json::parse(*reply);
}

bool six_numbers(const Json& v) {
  if (!v.is_array() || v.size() != 6) return false;
  for (const Json& x : v)
    if (!x.is_number()) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: port_exchange <port>\n");
    return 2;
  }
  try {
    quorvel::server::testing::TcpClient c(static_cast<std::uint16_t>(std::stoi(argv[1])));
    Json angles = ask(c, "get_motor_angles", nullptr);
    if (!six_numbers(angles)) throw std::runtime_error("get_motor_angles: not six angles");
    // Joint 1 a few degrees towards the middle of its range.
    angles[0] = angles[0].get<double>() + (angles[0].get<double>() < 170 ? 5.0 : -5.0);
    const Json time = ask(c, "angle_mode", Json::array({angles, 1.0}));
    if (!time.is_number() || time.get<double>() <= 0) throw std::runtime_error("angle_mode: no move time");
    for (const int on : {1, 0}) {
      const Json stop = ask(c, "emergency_stop", on);
      if (!stop.is_number()) throw std::runtime_error("emergency_stop: no answer");
    }
    if (!six_numbers(ask(c, "get_motor_angles", nullptr)))
      throw std::runtime_error("get_motor_angles after the stop: not six angles");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "port_exchange: %s\n", e.what());
    return 1;
  }
  return 0;
}
