#include "platform/mmc/console_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qm::mmc {
namespace {

HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    default: return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
}

std::string ErrnoText(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SetMessage(std::string* message, std::string text) {
  if (message) *message = std::move(text);
}

}  // namespace

HRESULT WriteConsoleFile(const std::string& path, const ConsoleDocument& document,
                         std::string* message) {
  if (document.stream.size() > kMaxConsoleStream) {
    SetMessage(message, "The console's data is larger than 16 MiB; " + path + " was not changed.");
    return E_INVALIDARG;
  }
  ConsoleFileHeader header{};
  std::memcpy(header.magic, kConsoleFileMagic, sizeof header.magic);
  header.version = kConsoleFileVersion;
  header.snapinClsid = document.snapinClsid;
  header.streamLength = document.stream.size();

  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    const int error = errno;
    SetMessage(message, ErrnoText("Cannot create", temp, error));
    return FromErrno(error);
  }
  bool ok = WriteAll(fd, reinterpret_cast<const char*>(&header), sizeof header) &&
            WriteAll(fd, document.stream.data(), document.stream.size()) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    SetMessage(message, ErrnoText("Cannot save", path, error));
    return FromErrno(error);
  }
  return S_OK;
}

HRESULT ReadConsoleFile(const std::string& path, ConsoleDocument* document,
                        std::string* message) {
  if (!document) return E_POINTER;
  // Non-blocking, so a FIFO in place of the document is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    SetMessage(message, ErrnoText("Cannot open", path, error));
    return FromErrno(error);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetMessage(message, path + " is not a console document.");
    return E_FAIL;
  }
  ConsoleFileHeader header{};
  if (static_cast<std::uint64_t>(st.st_size) < sizeof header ||
      !ReadAll(fd, reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.magic, kConsoleFileMagic, sizeof header.magic) != 0 ||
      header.version != kConsoleFileVersion) {
    SetMessage(message, path + " is not a console document.");
    return E_FAIL;
  }
  if (header.streamLength > kMaxConsoleStream) {
    SetMessage(message, path + " holds more than 16 MiB of console data; it was not opened.");
    return E_FAIL;
  }
  if (static_cast<std::uint64_t>(st.st_size) != sizeof header + header.streamLength) {
    SetMessage(message, path + " is damaged: its length does not match its data.");
    return E_FAIL;
  }
  std::string bytes(header.streamLength, '\0');
  if (!ReadAll(fd, bytes.data(), bytes.size())) {
    SetMessage(message, path + " is damaged: its data is cut short.");
    return E_FAIL;
  }
  document->snapinClsid = header.snapinClsid;
  document->stream = std::move(bytes);
  return S_OK;
}

}  // namespace qm::mmc
