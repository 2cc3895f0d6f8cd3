// The valdris plug-in's entry point (see server/plugin.h); built into the
// plug-in, never into the program.
#include "server/controller_server.h"
#include "server/plugin.h"
#include "valdris/motor_control.h"

#if defined(_WIN32)
#define QUORVEL_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define QUORVEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace quorvel::server {
namespace {

class ValdrisPlugin final : public Plugin {
 public:
  std::shared_ptr<ControlServer> create_server() const override { return std::make_shared<MotorControlServer>(); }
  const MessageTable& controller_messages() const override { return valdris::_core_translations; }
};

}  // namespace
}  // namespace quorvel::server

QUORVEL_PLUGIN_EXPORT const quorvel::server::Plugin* quorvel_valdris_plugin() {
  // Never destroyed, like the library itself.
  static const quorvel::server::Plugin* const plugin = new quorvel::server::ValdrisPlugin();
  return plugin;
}
