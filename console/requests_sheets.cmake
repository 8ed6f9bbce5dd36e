# The signature, request-frequency, parameter and length sheets against the
# service's administration class in a second process, headless and through
# the Qt view (offscreen).
qm_test(console_rule_sheets_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/requests/tests/requests_sheets_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/requests/tests/published_rules.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/policy/tests/service_process.cpp
  DEPS console vettor Include_Vettor platform_ui_testing platform_ui platform_mmc platform_com
       platform_kernel platform_xml platform_base Common_rules Common_rulemaps Common_admin
       Common_foundation
  LABEL console)
qm_check_includes(console_rule_sheets_tests TEST_OF console
  FILES requests/tests/requests_sheets_test.cpp requests/tests/sheet_input.h requests/tests/rules_service.h
        requests/tests/published_rules.h requests/tests/published_rules.cpp
        policy/tests/service_process.h policy/tests/service_process.cpp)

block()
  qm_use_qt()
  qm_test(console_rule_sheets_qt_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/requests/tests/rule_sheets_qt_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/requests/tests/published_rules.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/policy/tests/service_process.cpp
    DEPS console vettor Include_Vettor platform_ui_qt platform_ui platform_mmc platform_com
         platform_kernel platform_base Common_rules Common_rulemaps Common_admin Common_foundation
         Qt6::Widgets Qt6::Test
    LABEL console)
  # The COM headers use names that Qt takes as keywords.
  target_compile_definitions(console_rule_sheets_qt_tests PRIVATE QT_NO_KEYWORDS)
  qm_check_includes(console_rule_sheets_qt_tests TEST_OF console
    FILES requests/tests/rule_sheets_qt_test.cpp requests/tests/sheet_input.h requests/tests/rules_service.h
          requests/tests/published_rules.h requests/tests/published_rules.cpp
          policy/tests/service_process.h policy/tests/service_process.cpp)
endblock()
