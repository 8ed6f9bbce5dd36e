// What libplatform_ui_qt.so exports (see platform/net/export.h).
#pragma once

#define QM_UI_QT_API __attribute__((visibility("default")))
