// The socket connection layer used by the mail sender: TCP connections that
// are opened, read, written and closed by handle, with one table of result
// codes and their texts.
//
// A connection opens with a blocking connect and then works non-blocking;
// every read waits at most the connection's wait (120 s unless changed with
// gensock_set_wait), and a send that the peer does not take gives up after
// the same wait. Sends go out in pieces of at most 512 bytes.
//
// Threads: a connection is used by one thread at a time; gensock_connect and
// gensock_close may be called from any thread (the process-wide list of open
// connections is locked).
#pragma once

#include <chrono>
#include <cstddef>

class connection;
using socktag = connection*;

// Result codes: 0 is success.
inline constexpr int GENSOCK_ERR_CANT_MALLOC = 4001;
inline constexpr int GENSOCK_ERR_SENDING_DATA = 4002;
inline constexpr int GENSOCK_ERR_INITIALIZING = 4003;
inline constexpr int GENSOCK_ERR_VER_NOT_SUPPORTED = 4004;
inline constexpr int GENSOCK_ERR_EINVAL = 4005;
inline constexpr int GENSOCK_ERR_SYS_NOT_READY = 4006;
inline constexpr int GENSOCK_ERR_CANT_RESOLVE_HOSTNAME = 4007;
inline constexpr int GENSOCK_ERR_CANT_GET_SOCKET = 4008;
inline constexpr int GENSOCK_ERR_READING_SOCKET = 4009;
inline constexpr int GENSOCK_ERR_NOT_A_SOCKET = 4010;
inline constexpr int GENSOCK_ERR_BUSY = 4011;
inline constexpr int GENSOCK_ERR_CLOSING = 4012;
inline constexpr int GENSOCK_WAIT_A_BIT = 4013;
inline constexpr int GENSOCK_ERR_CANT_RESOLVE_SERVICE = 4014;
inline constexpr int GENSOCK_ERR_CANT_CONNECT = 4015;
inline constexpr int GENSOCK_ERR_NOT_CONNECTED = 4016;
inline constexpr int GENSOCK_ERR_CONNECTION_REFUSED = 4017;

// The message of a result code as the mail sender logs it: a printf format
// whose "%u" takes the job number (4007 also takes the host name as "%s").
// Null for a code outside the table.
const char* gensock_error_text(int code);

// Opens a connection to host (dotted address or name) and service (a decimal
// port or a service name). 0 with the handle, or a result code (the handle is
// then null): 4003, 4007, 4008, 4014, 4015, 4017, or a lookup failure minus
// 5000.
int gensock_connect(const char* host, const char* service, socktag* handle);

// The next received byte; with noWait a byte that has not arrived yet gives
// 4013 at once, otherwise the read waits up to the connection's wait (then
// 4013). 4016 when the peer closed the connection.
int gensock_getchar(socktag handle, bool noWait, char* character);

// Sends the bytes now, in pieces of at most 512 bytes. 0, 4002, 4013 (the
// peer took nothing for the connection's wait) or 4016.
int gensock_put_data(socktag handle, const char* data, std::size_t length);

// Adds the bytes to the 512-byte output buffer; each time it fills, the 512
// bytes are sent. gensock_put_data_flush sends what is left.
int gensock_put_data_buffered(socktag handle, const char* data, std::size_t length);
int gensock_put_data_flush(socktag handle);

// Closes the socket and destroys the connection: 0, 4010 for an unknown
// handle, 4012 when closing the socket reported an error (the connection is
// destroyed all the same; the handle is no longer valid).
int gensock_close(socktag handle);

// The local host name: 0, or the failure result minus 5000.
int gensock_gethostname(char* name, int size);

// Starts and ends the socket layer for this module: 0, or 4004, 4005, 4006.
int gensock_startup();
void gensock_cleanup();

// The start-up result code of a WSAStartup answer (0 for success and for
// answers without a code of their own).
int gensock_startup_code(int wsaStartupResult);

// The wait of the connection's reads and sends (120 s when it opens).
int gensock_set_wait(socktag handle, std::chrono::milliseconds wait);

// The number of open connections of the process.
std::size_t gensock_open_count();
