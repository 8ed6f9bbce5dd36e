// What libplatform_xml.so exports. The library is compiled with hidden
// visibility; this mark goes on every class, function and variable that other
// libraries and programs use. Users see the same mark (ELF has no import
// form), so a marked class keeps one identity, for exceptions and RTTI, in
// every module of a process.
#pragma once

#define QM_XML_API __attribute__((visibility("default")))
