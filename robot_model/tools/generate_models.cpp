// quorvel_generate_models WEB_DIR: writes the robot model files (URDF and
// STL meshes) under WEB_DIR/assets.
#include <cstdio>
#include <exception>

#include "robot_model/tools/model_generator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WEB_DIR\n", argv[0]);
    return 2;
  }
  try {
    quorvel::robot_model::generator::write_model_files(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
