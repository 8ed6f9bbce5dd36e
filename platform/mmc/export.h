// What libplatform_mmc.so exports (see platform/com/export.h for the rule).
#pragma once

#define QM_MMC_API __attribute__((visibility("default")))
