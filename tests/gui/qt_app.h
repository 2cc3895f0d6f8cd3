// The Qt application object a test needs for signals, timers and catalogues.
#pragma once

#include <QCoreApplication>

namespace quorvel::testing {

struct QtApp {
  int argc = 1;
  char name[16] = "quorvel-test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

}  // namespace quorvel::testing
