# The fuzz targets, one per reader of what comes from outside: requests on
# the control port, scene files, the autosave file, program documents, the
# point strings of teach recordings, the robot and tool model files with
# their meshes, the page's UI preferences, cloud replies and update replies.
# Each entry function lies beside its subsystem's benchmarks, with its seed
# corpus in fuzz_corpus/<name>/ there (see bench/README.md for the fuzz run).
# Included from the top level whenever the tests or the benchmarks are built:
# the test run replays every corpus.

quorvel_add_fuzz(NAME fuzz_server_wire LABEL server
  SOURCES bench/server/fuzz_wire.cpp server/framing.cpp common/json_read.cpp common/utf8.cpp
  LIBS nlohmann_json::nlohmann_json
  CORPUS ${PROJECT_SOURCE_DIR}/bench/server/fuzz_corpus/fuzz_server_wire)

foreach(_name scene autosave program teach_points)
  quorvel_add_fuzz(NAME fuzz_${_name} LABEL documents
    SOURCES bench/documents/fuzz_${_name}.cpp
    LIBS quorvel_documents quorvel_common
    CORPUS ${PROJECT_SOURCE_DIR}/bench/documents/fuzz_corpus/fuzz_${_name})
endforeach()

quorvel_add_fuzz(NAME fuzz_robot_model LABEL robot_model
  SOURCES bench/robot_model/fuzz_robot_model.cpp
  LIBS quorvel_robot_model quorvel_common
  CORPUS ${PROJECT_SOURCE_DIR}/bench/robot_model/fuzz_corpus/fuzz_robot_model)

quorvel_add_fuzz(NAME fuzz_ui_prefs LABEL workspace
  SOURCES bench/workspace/fuzz_ui_prefs.cpp
  LIBS quorvel_workspace
  CORPUS ${PROJECT_SOURCE_DIR}/bench/workspace/fuzz_corpus/fuzz_ui_prefs)

quorvel_add_fuzz(NAME fuzz_cloud_reply LABEL cloud
  SOURCES bench/cloud/fuzz_cloud_reply.cpp
  LIBS quorvel_cloud quorvel_common
  CORPUS ${PROJECT_SOURCE_DIR}/bench/cloud/fuzz_corpus/fuzz_cloud_reply)

quorvel_add_fuzz(NAME fuzz_update_reply LABEL updater
  SOURCES bench/updater/fuzz_update_reply.cpp
  LIBS quorvel_updater
  CORPUS ${PROJECT_SOURCE_DIR}/bench/updater/fuzz_corpus/fuzz_update_reply)
