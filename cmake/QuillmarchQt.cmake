# Qt 6 for the folders that show windows.
#
# qm_use_qt()
#   Called at the top of a folder whose library or program links Qt 6 (the
#   *_qt libraries, the console host, the tray program): finds Qt6 Widgets
#   and Test, and marks the folder's tests as GUI tests, which qm_test runs
#   with QT_QPA_PLATFORM=offscreen (no display needed). Only such folders
#   look for Qt; the rest of the build never does.
#
# qm_qt_free_check()
#   Called once at the end of the top-level CMakeLists.txt: the folders of
#   QM_QT_FREE_FOLDERS are linked into the web module and the service, so no
#   Qt library may reach them. cmake/check_dependencies.py checks their
#   targets' link closure and includes on every build; the CTest test
#   qm.qt_free looks at what their built programs and shared libraries load.

macro(qm_use_qt)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  set(QM_TEST_GUI ON)
endmacro()

function(qm_qt_free_check)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(files)
  foreach(folder IN LISTS QM_QT_FREE_FOLDERS)
    set(dir "${PROJECT_SOURCE_DIR}/${folder}")
    if(NOT EXISTS "${dir}/CMakeLists.txt")
      continue()
    endif()
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        list(APPEND files "$<TARGET_FILE:${t}>")
      endif()
    endforeach()
  endforeach()
  add_test(NAME qm.qt_free
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/check_qt_free.py" ${files})
  set_tests_properties(qm.qt_free PROPERTIES LABELS cmake)
endfunction()
