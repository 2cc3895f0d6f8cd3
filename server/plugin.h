// The valdris plug-in: the motor controller and the control server in one
// library (libvaldris) that the program opens at first use, through the
// one entry point below, and keeps loaded until the process ends (motor and
// client threads may still run its code at exit).
//
// The program links only this loader and the interfaces (ControlServer,
// valdris::Controller); the layers beneath (common, foundation, can,
// kinematics, the IK binding) are shared libraries of their own, so the
// program and the plug-in share one copy of their process-wide state.
//
// Threads: plugin() may be called from any thread; the first call opens the
// library, later ones return the same object. Errors: a library that does
// not open or lacks the entry point throws SharedLibraryError (naming the
// file and the entry point); the next call tries again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "server/control_server.h"

namespace quorvel::server {

// What the plug-in offers.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // A new control server on the machine's CAN backend and the data
  // directory's settings files.
  virtual std::shared_ptr<ControlServer> create_server() const = 0;
  // The controller's own message texts.
  virtual const MessageTable& controller_messages() const = 0;
};

// The C entry of the plug-in: the plug-in's one Plugin, alive for the process.
inline constexpr const char* PLUGIN_ENTRY = "quorvel_valdris_plugin";
extern "C" {
using PluginEntry = const Plugin*();
}

// Where the plug-in is looked for, in order: beside this loader's own
// library, then the platform's search path.
std::vector<std::string> plugin_search_paths();

// The plug-in, opened at the first call.
const Plugin& plugin();

// True once plugin() has opened the library.
bool plugin_loaded();

}  // namespace quorvel::server
