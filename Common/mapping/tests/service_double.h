// A stand-in for the service's ends of the training and notification
// channels, run in a forked process: it creates the channels' objects as the
// service does, answers each hand-over as the test asks, and reports every
// record and text it received back to the test through a pipe.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Common/foundation/helpers.h"
#include "Common/mapping/CEventProcessor.h"
#include "Common/mapping/POST_EVENT.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/kernel/kernel.h"

namespace processor_test {

struct ServiceOptions {
  bool training = true;                      // create the training channel and the start-up event
  bool notification = true;                  // create the notification channel
  bool trainingReady = true;                 // the training "ready" starts signalled
  bool answerTraining = true;                // set "processed" after a record
  bool answerNotification = true;            // set "ready" and "processed" after a text
  std::vector<std::int32_t> resultCodes{1};  // per record, the last one repeats
  std::int32_t engineMode = 1;               // written at offset 0 of the text block
  int answerDelayMs = 0;
};

// What the service received: 'P' a training record, 'N' a notification
// (the two header words and the text as they stood in the block).
struct Received {
  char kind = 0;
  std::string bytes;
};

class ServiceDouble {
 public:
  explicit ServiceDouble(const ServiceOptions& options) {
    int control[2];
    int report[2];
    if (pipe(control) != 0 || pipe(report) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(control[1]);
      close(report[0]);
      Serve(options, control[0], report[1]);
      _exit(0);
    }
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    report_ = report[0];
    auto ready = Next(5000);  // the child announces that its objects exist
    started_ = ready && ready->kind == 'R';
  }

  ~ServiceDouble() { Stop(); }

  void Stop() {
    if (pid_ <= 0) return;
    close(control_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(report_);
    pid_ = -1;
  }

  bool Started() const { return started_; }

  // The next report, or nothing within the time.
  std::optional<Received> Next(int timeoutMs) {
    Received r;
    char kind = 0;
    if (!ReadAll(&kind, 1, timeoutMs)) return std::nullopt;
    std::uint32_t size = 0;
    if (!ReadAll(&size, 4, timeoutMs)) return std::nullopt;
    r.kind = kind;
    r.bytes.resize(size);
    if (size != 0 && !ReadAll(r.bytes.data(), size, timeoutMs)) return std::nullopt;
    return r;
  }

 private:
  bool ReadAll(void* data, std::size_t size, int timeoutMs) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      pollfd fd{report_, POLLIN, 0};
      if (poll(&fd, 1, timeoutMs) <= 0) return false;
      const ssize_t n = read(report_, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static void Send(int fd, char kind, const void* data, std::uint32_t size) {
    std::string message(1, kind);
    message.append(reinterpret_cast<const char*>(&size), 4);
    message.append(static_cast<const char*>(data), size);
    const char* p = message.data();
    std::size_t left = message.size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  static void Serve(const ServiceOptions& o, int control, int report) {
    namespace ch = event_channel;
    using qm::kernel::UniqueHandle;
    UniqueHandle started, postWritten, postBlock, postReady, postProcessed;
    UniqueHandle notifyReady, notifyWritten, notifyBlock, notifyProcessed;
    void* postView = nullptr;
    void* notifyView = nullptr;
    if (o.training) {
      started.reset(CreateEvent(nullptr, TRUE, TRUE, ch::kInitDbUpdater));
      postWritten.reset(
          CreateEvent(nullptr, FALSE, FALSE, makeInstanceName(ch::kTrainingWritten, 0).c_str()));
      postBlock.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        ch::kBlockSize,
                                        makeInstanceName(ch::kTrainingBlock, 0).c_str()));
      postView = MapViewOfFile(postBlock.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
      postReady.reset(CreateEvent(nullptr, FALSE, o.trainingReady ? TRUE : FALSE,
                                  makeInstanceName(ch::kTrainingReady, 0).c_str()));
      postProcessed.reset(
          CreateEvent(nullptr, FALSE, FALSE, makeInstanceName(ch::kTrainingProcessed, 0).c_str()));
    }
    if (o.notification) {
      notifyWritten.reset(
          CreateEvent(nullptr, FALSE, FALSE, makeInstanceName(ch::kNotifyWritten, 0).c_str()));
      notifyBlock.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          ch::kBlockSize,
                                          makeInstanceName(ch::kNotifyBlock, 0).c_str()));
      notifyView = MapViewOfFile(notifyBlock.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
      notifyProcessed.reset(
          CreateEvent(nullptr, FALSE, FALSE, makeInstanceName(ch::kNotifyProcessed, 0).c_str()));
      notifyReady.reset(
          CreateEvent(nullptr, FALSE, TRUE, makeInstanceName(ch::kNotifyReady, 0).c_str()));
      std::memcpy(notifyView, &o.engineMode, 4);
    }
    Send(report, 'R', "", 0);

    std::size_t records = 0;
    for (;;) {
      pollfd fd{control, POLLIN, 0};
      if (poll(&fd, 1, 0) > 0) break;  // the test closed the pipe
      HANDLE handles[2];
      DWORD count = 0;
      if (postWritten) handles[count++] = postWritten.get();
      if (notifyWritten) handles[count++] = notifyWritten.get();
      if (count == 0) {
        usleep(20000);
        continue;
      }
      const DWORD wait = WaitForMultipleObjects(count, handles, FALSE, 20);
      if (wait >= WAIT_OBJECT_0 + count) continue;
      if (o.answerDelayMs > 0) usleep(static_cast<useconds_t>(o.answerDelayMs) * 1000);
      const HANDLE signalled = handles[wait - WAIT_OBJECT_0];
      if (signalled == postWritten.get()) {
        const std::string record(static_cast<const char*>(postView), sizeof(POST_EVENT));
        const std::int32_t code = o.resultCodes[std::min(records, o.resultCodes.size() - 1)];
        ++records;
        if (code & 2) {
          // The training database is full: the service switches to monitoring.
          CIDSConfigHelper helper;
          helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Mode"),
                                _variant_t(std::int32_t{1}));
        }
        std::memcpy(postView, &code, 4);
        if (o.answerTraining) SetEvent(postProcessed.get());
        // Reported after the answer, so a full pipe never delays it.
        Send(report, 'P', record.data(), sizeof(POST_EVENT));
      } else {
        auto* block = static_cast<unsigned char*>(notifyView);
        std::int32_t length = 0;
        std::memcpy(&length, block + 4, 4);
        const std::size_t copied = std::min<std::size_t>(
            static_cast<std::size_t>(std::max(length, 0)) + 1 + 8, ch::kBlockSize);
        const std::string text(reinterpret_cast<const char*>(block), copied);
        if (!o.answerNotification) {
          Send(report, 'N', text.data(), static_cast<std::uint32_t>(text.size()));
          continue;
        }
        const std::int32_t zero = 0;
        std::memcpy(block + 4, &zero, 4);
        block[8] = 0;
        std::memcpy(block, &o.engineMode, 4);
        // "processed" before "ready": the next sender must not take the
        // channel while this answer is still on its way to the waiter.
        SetEvent(notifyProcessed.get());
        SetEvent(notifyReady.get());
        Send(report, 'N', text.data(), static_cast<std::uint32_t>(text.size()));
      }
    }
    if (postView) UnmapViewOfFile(postView);
    if (notifyView) UnmapViewOfFile(notifyView);
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  bool started_ = false;
};

}  // namespace processor_test
