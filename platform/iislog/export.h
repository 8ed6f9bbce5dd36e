// What libplatform_iislog.so exports (see platform/base/export.h).
#pragma once

#define QM_IISLOG_API __attribute__((visibility("default")))
