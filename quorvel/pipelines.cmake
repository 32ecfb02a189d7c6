# The pipeline handles of the engine; included from this folder's CMakeLists.txt.
quorvel_library(quorvel_pipelines
  SOURCES src/graph_pipeline.cpp src/consolidator_pipeline.cpp src/verify_pipeline.cpp
          src/pipelines/queue_reader.cpp src/pipelines/consolidate_worker.cpp src/pipelines/verify_worker.cpp
  DEPS quorvel_core quorvel_extract quorvel_verify quorvel_consolidate)

quorvel_test(pipelines_tests
  SOURCES tests/pipelines_test.cpp
  DEPS quorvel_pipelines)
