#include "Common/foundation/gensock.h"

#include <memory>
#include <mutex>
#include <new>

#include "Common/foundation/connection.h"
#include "platform/net/winsock.h"

namespace {

struct ErrorText {
  int code;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {GENSOCK_ERR_CANT_MALLOC, "%u Error: Malloc failed (possibly out of memory)."},
    {GENSOCK_ERR_SENDING_DATA, "%u Error: Error sending data."},
    {GENSOCK_ERR_INITIALIZING, "%u Error: Error initializing gensock.dll."},
    {GENSOCK_ERR_VER_NOT_SUPPORTED, "%u Error: Version not supported."},
    {GENSOCK_ERR_EINVAL,
     "%u Error: The winsock version specified by gensock is not supported by this winsock.dll."},
    {GENSOCK_ERR_SYS_NOT_READY, "%u Error: Network not ready."},
    {GENSOCK_ERR_CANT_RESOLVE_HOSTNAME, "%u Error: Can't resolve hostname (%s)."},
    {GENSOCK_ERR_CANT_GET_SOCKET, "%u Error: Can't create a socket (too many simultaneous links?)"},
    {GENSOCK_ERR_READING_SOCKET, "%u Error: Error reading socket."},
    {GENSOCK_ERR_NOT_A_SOCKET, "%u Error: Not a socket."},
    {GENSOCK_ERR_BUSY, "%u Error: Busy."},
    {GENSOCK_ERR_CLOSING, "%u Error: Error closing socket."},
    {GENSOCK_WAIT_A_BIT, "%u Error: Timeout exceeded."},
    {GENSOCK_ERR_CANT_RESOLVE_SERVICE, "%u Error: Can't resolve service."},
    {GENSOCK_ERR_CANT_CONNECT, "%u Error: Can't connect to server"},
    {GENSOCK_ERR_NOT_CONNECTED, "%u Error: Connection to server was dropped."},
    {GENSOCK_ERR_CONNECTION_REFUSED, "%u Error: Server refused connection."},
};

// The open connections, newest first, and whether this module started the
// socket layer.
std::mutex g_listLock;
connection* g_head = nullptr;
bool g_started = false;

void Unlink(connection* conn) {
  for (connection** link = &g_head; *link != nullptr; link = &(*link)->m_next) {
    if (*link == conn) {
      *link = conn->m_next;
      conn->m_next = nullptr;
      return;
    }
  }
}

bool Listed(const connection* conn) {
  for (const connection* c = g_head; c != nullptr; c = c->m_next) {
    if (c == conn) {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* gensock_error_text(int code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) {
      return entry.text;
    }
  }
  return nullptr;
}

int gensock_startup_code(int wsaStartupResult) {
  switch (wsaStartupResult) {
    case WSAEINVAL:
      return GENSOCK_ERR_EINVAL;
    case WSASYSNOTREADY:
      return GENSOCK_ERR_SYS_NOT_READY;
    case WSAVERNOTSUPPORTED:
      return GENSOCK_ERR_VER_NOT_SUPPORTED;
    default:
      return 0;
  }
}

int gensock_startup() {
  WSADATA data;
  const int rc = gensock_startup_code(WSAStartup(MAKEWORD(1, 1), &data));
  if (rc == 0) {
    g_started = true;
  }
  return rc;
}

void gensock_cleanup() {
  if (g_started) {
    g_started = false;
    WSACleanup();
  }
}

int gensock_connect(const char* host, const char* service, socktag* handle) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  *handle = nullptr;
  std::unique_ptr<connection> conn(new (std::nothrow) connection());
  if (!conn) {
    return GENSOCK_ERR_INITIALIZING;
  }
  {
    std::lock_guard<std::mutex> lock(g_listLock);
    if (g_head == nullptr) {
      gensock_startup();
    }
    conn->m_next = g_head;
    g_head = conn.get();
  }
  const int rc = conn->open_socket(host, service);
  if (rc == 0) {
    *handle = conn.release();
    return 0;
  }
  if (conn->socket_handle() != INVALID_SOCKET) {
    conn->close_socket();
  }
  std::lock_guard<std::mutex> lock(g_listLock);
  Unlink(conn.get());
  if (g_head == nullptr) {
    gensock_cleanup();
  }
  return rc;
}

int gensock_getchar(socktag handle, bool noWait, char* character) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  return handle->get_char(noWait, character);
}

int gensock_put_data(socktag handle, const char* data, std::size_t length) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  return handle->put_data(data, length);
}

int gensock_put_data_buffered(socktag handle, const char* data, std::size_t length) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  return handle->put_data_buffered(data, length);
}

int gensock_put_data_flush(socktag handle) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  return handle->flush_output();
}

int gensock_close(socktag handle) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  {
    std::lock_guard<std::mutex> lock(g_listLock);
    if (!Listed(handle)) {
      return GENSOCK_ERR_NOT_A_SOCKET;
    }
  }
  // A failed close still ends the connection: its descriptor is released,
  // and a retry must not close a number that has since been reused.
  const int rc = handle->close_socket();
  std::lock_guard<std::mutex> lock(g_listLock);
  Unlink(handle);
  delete handle;
  if (g_head == nullptr) {
    gensock_cleanup();
  }
  return rc;
}

int gensock_gethostname(char* name, int size) {
  const int rc = qm::net::GetHostName(name, size);
  return rc == 0 ? 0 : rc - 5000;
}

int gensock_set_wait(socktag handle, std::chrono::milliseconds wait) {
  if (handle == nullptr) {
    return GENSOCK_ERR_NOT_A_SOCKET;
  }
  handle->set_wait(wait);
  return 0;
}

std::size_t gensock_open_count() {
  std::lock_guard<std::mutex> lock(g_listLock);
  std::size_t count = 0;
  for (const connection* c = g_head; c != nullptr; c = c->m_next) {
    ++count;
  }
  return count;
}
