// What libplatform_shell_qt.so exports (see platform/net/export.h).
#pragma once

#define QM_SHELL_QT_API __attribute__((visibility("default")))
