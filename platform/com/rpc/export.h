// Marks what other libraries and programs use from platform_com_rpc: the
// platform libraries are built with hidden visibility, so anything not marked
// stays private to the library.
#pragma once

#define QM_COM_RPC_API __attribute__((visibility("default")))
