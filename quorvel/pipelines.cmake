# The pipeline handles of the engine; included from this folder's CMakeLists.txt.
quorvel_library(quorvel_pipelines
  SOURCES src/graph_pipeline.cpp src/consolidator_pipeline.cpp src/verify_pipeline.cpp
  DEPS quorvel_core quorvel_extract quorvel_verify quorvel_consolidate)

quorvel_test(pipelines_tests
  SOURCES tests/pipelines_test.cpp
  DEPS quorvel_pipelines)
