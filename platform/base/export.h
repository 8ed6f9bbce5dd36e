// What libplatform_base.so exports. The library is compiled with hidden
// visibility; this mark goes on every class, function and variable that other
// libraries and programs use. Users see the same mark (ELF has no import
// form), so a marked class keeps one identity, for exceptions and RTTI, in
// every module of a process.
#pragma once

#define QM_BASE_API __attribute__((visibility("default")))

// The names a module loaded at run time exports for its host to find with
// dlsym (the web module's filter and extension calls, a test module's entry
// points): everything else in a module stays hidden.
#define QM_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
