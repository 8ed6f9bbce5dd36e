// What libplatform_mmc_host.so exports (see platform/com/export.h for the rule).
#pragma once

#define QM_MMC_HOST_API __attribute__((visibility("default")))
