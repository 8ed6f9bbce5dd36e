qm_bench(registry_cache SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_cache.cpp DEPS platform_registry)
