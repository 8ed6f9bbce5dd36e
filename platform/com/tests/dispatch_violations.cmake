# A binding that breaks its contract stops the build: each case compiles
# tests/dispatch_violations.cpp and expects the compiler's reason.
add_test(NAME DispatchContractCheck.Bound
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
    -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatch_violations.cpp)
set_tests_properties(DispatchContractCheck.Bound PROPERTIES LABELS platform/com)
set(_qm_violations
  "CASE_UNBOUND|a contract member is not bound"
  "CASE_EXTRA|a binding names no member of the contract"
  "CASE_WRONG_TYPE|a member's parameters differ from its contract row"
  "CASE_DUPLICATE_DISPID|two contract rows share a DISPID and kind"
  "CASE_BAD_PARAMS|malformed parameter text in the contract")
foreach(_case IN LISTS _qm_violations)
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _reason)
  add_test(NAME DispatchContractCheck.${_name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -D${_name}
      -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests/dispatch_violations.cpp)
  set_tests_properties(DispatchContractCheck.${_name} PROPERTIES LABELS platform/com
    PASS_REGULAR_EXPRESSION "${_reason}")
endforeach()
