# The classifier editors against the service's administration class in a
# second process, and the classifier sheet through the Qt view, offscreen.
qm_test(console_classifier_service_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/classifier/cfg_class_service_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/requests/tests/published_rules.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/policy/tests/service_process.cpp
  DEPS console vettor Include_Vettor Common_rules platform_kernel platform_ui_testing platform_ui Common_admin
       Common_foundation
  LABEL console)
qm_check_includes(console_classifier_service_tests TEST_OF console
  FILES tests/classifier/cfg_class_service_test.cpp requests/tests/published_rules.h
        requests/tests/published_rules.cpp)

block()
  qm_use_qt()
  qm_test(console_classifier_qt_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/classifier/cfg_class_qt_test.cpp
    DEPS console platform_ui_qt platform_mmc platform_ui Qt6::Widgets Qt6::Test
    LABEL console)
  # The COM headers use names that Qt takes as keywords.
  target_compile_definitions(console_classifier_qt_tests PRIVATE QT_NO_KEYWORDS)
  qm_check_includes(console_classifier_qt_tests TEST_OF console
    FILES tests/classifier/cfg_class_qt_test.cpp tests/classifier/page_catcher.h)
endblock()
