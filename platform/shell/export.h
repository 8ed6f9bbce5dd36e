// What libplatform_shell.so exports (see platform/net/export.h).
#pragma once

#define QM_SHELL_API __attribute__((visibility("default")))
