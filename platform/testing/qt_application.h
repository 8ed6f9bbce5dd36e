// The QApplication of a GUI test program, made on first use on the main
// thread (GoogleTest runs the tests there). CTest runs GUI tests with
// QT_QPA_PLATFORM=offscreen (cmake/QuillmarchQt.cmake). Header only: only
// test programs that link Qt include it.
#pragma once

#include <QApplication>

namespace qm::testing {

inline QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "quillmarch-test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: widgets of static objects may outlive main.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace qm::testing
