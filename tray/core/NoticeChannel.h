// The reading side of the tray channel and the queue between the tray's two
// worker threads.
//
// The tray creates the channel's two named events and holds them for its
// whole life: the service opens EVENT_FROM_SERVICE to learn that a tray runs
// (no tray: the notice is dropped at once), writes the notice into the
// shared block "Global\rmshared", sets that event and waits up to 10 s for
// EVENT_FROM_RMAPP. The channel thread (ApplicationExecutionThread) reads
// the block, queues the notice when it names this computer, forgets the
// block and acknowledges, in every case. The consumer thread
// (NoticeConsumerThread) drains the queue on each wake and hands every
// notice, in order, to the dispatcher.
//
// Stop() is the one way the threads end: it raises the stop flag, sets the
// private stop event both threads also wait on, and joins them within a
// bound. A thread that does not end in time is logged and left to finish on
// its own; what it uses stays alive through shared ownership.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "tray/core/TrayNotice.h"

class NoticeChannel {
 public:
  static constexpr const char* kEventFromService = "Global\\{2DD6AC38-1C74-4c1b-82BA-74D8DB50E203}";
  static constexpr const char* kEventFromRmApp = "Global\\{AE660AB3-14E0-40f8-86AE-ED600EE6C2E0}";
  static constexpr const char* kBlockName = "Global\\rmshared";

  using Dispatch = std::function<void(const TrayNotice&)>;

  // computer: the name notices must carry to be queued (this computer's
  // NetBIOS name; compared without case).
  explicit NoticeChannel(std::string computer);
  ~NoticeChannel();
  NoticeChannel(const NoticeChannel&) = delete;
  NoticeChannel& operator=(const NoticeChannel&) = delete;

  // Creates both channel events and starts the two threads; dispatch runs on
  // the consumer thread. False when either event could not be created (the
  // reason is logged and written to standard error); the threads run anyway,
  // the channel thread ending at once when the notice event does not exist.
  bool Start(Dispatch dispatch);
  // Ends both threads; true when both ended within the bound.
  bool Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  // Queues the notice when its computer is this computer (without case) and
  // wakes the consumer; drops it silently otherwise. Answers whether queued.
  bool PushNotice(const TrayNotice& notice);
  // The oldest queued notice; false when the queue is empty.
  bool PopNotice(TrayNotice& notice);

  const std::string& ComputerName() const;

 private:
  struct State;
  static void ApplicationExecutionThread(std::shared_ptr<State> state);
  static void NoticeConsumerThread(std::shared_ptr<State> state);

  std::shared_ptr<State> m_state;
  std::thread m_channel;
  std::thread m_consumer;
};
