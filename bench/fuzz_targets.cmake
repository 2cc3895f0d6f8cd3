# The fuzz targets, one per reader of what comes from outside: requests on
# the control port, scene files, the autosave file, program documents, the
# point strings of teach recordings, the robot and tool model files with
# their meshes, the page's UI preferences, the asset server's Range headers,
# cloud replies and update replies.
# Each entry function lies beside its subsystem's benchmarks, with its seed
# corpus in fuzz_corpus/<name>/ there (bench/README.md tells how to fuzz).
# Included from the top level whenever the tests or the benchmarks are built:
# the test run replays every corpus.

quorvel_add_fuzz(NAME fuzz_server_wire SOURCES bench/server/fuzz_wire.cpp server/framing.cpp LIBS quorvel_common)
foreach(_name scene autosave program teach_points)
  quorvel_add_fuzz(NAME fuzz_${_name} SOURCES bench/documents/fuzz_${_name}.cpp LIBS quorvel_documents quorvel_common)
endforeach()
quorvel_add_fuzz(NAME fuzz_robot_model SOURCES bench/robot_model/fuzz_robot_model.cpp
  LIBS quorvel_robot_model quorvel_common)
quorvel_add_fuzz(NAME fuzz_ui_prefs SOURCES bench/workspace/fuzz_ui_prefs.cpp LIBS quorvel_workspace)
quorvel_add_fuzz(NAME fuzz_byte_ranges SOURCES bench/workspace/fuzz_byte_ranges.cpp LIBS quorvel_workspace_tab)
quorvel_add_fuzz(NAME fuzz_cloud_reply SOURCES bench/cloud/fuzz_cloud_reply.cpp LIBS quorvel_cloud quorvel_common)
quorvel_add_fuzz(NAME fuzz_update_reply SOURCES bench/updater/fuzz_update_reply.cpp LIBS quorvel_updater)
