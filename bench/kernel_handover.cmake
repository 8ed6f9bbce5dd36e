qm_bench(kernel_handover SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kernel_handover.cpp DEPS platform_base platform_kernel)
