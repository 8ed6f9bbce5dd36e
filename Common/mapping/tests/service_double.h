// A stand-in for the service's ends of the training and notification
// channels, run in a forked process: it creates the channels' objects as the
// service does, answers each hand-over as the test asks, and reports every
// record and text it received back to the test through a pipe.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/mapping/POST_EVENT.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/kernel/kernel.h"

namespace processor_test {

struct ServiceOptions {
  bool training = true;                      // create the training channel and the start-up event
  bool notification = true;                  // create the notification channel
  bool trainingReady = true;                 // the training "ready" starts signalled
  bool updaterStarted = true;                // the updater's start-up event starts set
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
    // Reports nobody reads any more end the child too: one blocked on a full
    // pipe would never see the closed control pipe.
    close(report_);
    close(control_);
    int status = 0;
    waitpid(pid_, &status, 0);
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
    qm::kernel::UniqueHandle started;
    std::optional<ch::TrainingReceiver> training;
    std::optional<ch::NotifyReceiver> notification;
    // The service makes its start-up event first, whatever runs after.
    started.reset(CreateEvent(nullptr, TRUE, o.training && o.updaterStarted, ch::kInitDbUpdater));
    if (o.training) training.emplace(0, o.trainingReady);
    if (o.notification) notification.emplace(0, o.engineMode);
    Send(report, 'R', "", 0);

    std::size_t records = 0;
    for (;;) {
      pollfd fd{control, POLLIN, 0};
      if (poll(&fd, 1, 0) > 0) break;  // the test closed the pipe
      HANDLE handles[2];
      DWORD count = 0;
      if (training) handles[count++] = training->Written();
      if (notification) handles[count++] = notification->Written();
      if (count == 0) {
        usleep(20000);
        continue;
      }
      const DWORD wait = WaitForMultipleObjects(count, handles, FALSE, 20);
      if (wait >= WAIT_OBJECT_0 + count) continue;
      if (o.answerDelayMs > 0) usleep(static_cast<useconds_t>(o.answerDelayMs) * 1000);
      if (training && handles[wait - WAIT_OBJECT_0] == training->Written()) {
        auto record = std::make_unique<POST_EVENT>();
        training->Take(record.get());
        const std::int32_t code = o.resultCodes[std::min(records, o.resultCodes.size() - 1)];
        ++records;
        if (code & 2) {
          // The training database is full: the service switches to monitoring.
          CIDSConfigHelper helper;
          helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Mode"),
                                _variant_t(std::int32_t{1}));
        }
        if (o.answerTraining) training->Answer(code);
        // Reported after the answer, so a full pipe never delays it.
        Send(report, 'P', record.get(), sizeof(POST_EVENT));
      } else {
        // The block as the sender left it (both header words, the text, its
        // NUL), once for each text of a hand-over that holds several.
        const auto* block = reinterpret_cast<const char*>(&notification->Block());
        const std::int32_t length = notification->Block().length;
        const std::size_t copied = std::min<std::size_t>(
            static_cast<std::size_t>(std::max(length, 0)) + 1 + 8, ch::kBlockSize);
        const std::string raw(block, copied);
        if (o.answerNotification) {
          std::string text;
          notification->Take(text, o.engineMode);
          notification->Release();
        }
        bool tooMany = false;
        const std::vector<std::string> texts =
            ch::SplitBatch(std::string_view(raw).substr(std::min<std::size_t>(8, raw.size())),
                           &tooMany);
        if (texts.size() <= 1) {
          Send(report, 'N', raw.data(), static_cast<std::uint32_t>(raw.size()));
        } else {
          for (const std::string& text : texts) {
            std::string one = raw.substr(0, 4);
            const auto n = static_cast<std::int32_t>(text.size());
            one.append(reinterpret_cast<const char*>(&n), 4);
            one += text;
            one.push_back('\0');
            Send(report, 'N', one.data(), static_cast<std::uint32_t>(one.size()));
          }
        }
      }
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  bool started_ = false;
};

}  // namespace processor_test
