// What libplatform_ui.so exports (see platform/net/export.h).
#pragma once

#define QM_UI_API __attribute__((visibility("default")))
