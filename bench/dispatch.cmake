qm_bench(dispatch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch.cpp DEPS vettor Common_mapping Common_foundation platform_service)
