# The Requests node and the rule-map pages live in console/requests/.
file(GLOB console_requests_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/requests/*.cpp")
target_sources(console PRIVATE ${console_requests_srcs})
