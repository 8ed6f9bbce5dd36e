#include "Common/mapping/event_channel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common/foundation/check.h"

namespace event_channel {

// A notification channel's objects as a sender holds them: opened by the
// first hand-over of the process and kept, so a hand-over needs no call that
// takes the kernel-object table's lock (events are signalled and waited for
// without it). Dropped after a hand-over that did not get through, so the
// next one finds out whether the service is still there.
struct NotifyObjects {
  qm::kernel::UniqueHandle ready;
  qm::kernel::UniqueHandle processed;
  qm::kernel::UniqueHandle written;
  qm::kernel::UniqueHandle block;
  qm::kernel::MappedView view;
  std::uint64_t size = 0;
  pid_t opener = ::getpid();  // a forked child opens its own
};

namespace {

// The HRESULT of the calling thread's last system error.
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

HANDLE OpenChannelEvent(const std::string& name) {
  HANDLE h = OpenEvent(EVENT_ALL_ACCESS, FALSE, name.c_str());
  check_error(h != nullptr, LastErrorResult());
  return h;
}

HANDLE CreateChannelEvent(const std::string& name, bool signalled) {
  HANDLE h = CreateEvent(nullptr, FALSE, signalled ? TRUE : FALSE, name.c_str());
  check_error(h != nullptr, LastErrorResult());
  return h;
}

HANDLE CreateBlock(const std::string& name) {
  HANDLE h = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                               static_cast<DWORD>(kBlockSize), name.c_str());
  check_error(h != nullptr, LastErrorResult());
  return h;
}

// Maps a whole block read/write; one smaller than `least` bytes is refused.
void* MapBlock(HANDLE block, std::size_t least) {
  void* view = MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  check_error(view != nullptr, LastErrorResult());
  if (GetFileMappingSize(block) < least) {
    UnmapViewOfFile(view);
    check_error(false, E_UNEXPECTED);
  }
  return view;
}

std::int32_t ReadResult(const void* view) {
  std::int32_t code = 0;
  std::memcpy(&code, static_cast<const char*>(view) + kResultOffset, sizeof code);
  return code;
}

void WriteResult(void* view, std::int32_t code) {
  std::memcpy(static_cast<char*>(view) + kResultOffset, &code, sizeof code);
}

// The sequence words of a record block (both processes change them).
std::atomic_ref<std::uint64_t> SequenceWord(void* view, std::size_t field) {
  auto* word = reinterpret_cast<std::uint64_t*>(static_cast<char*>(view) + kSequenceOffset + field);
  return std::atomic_ref<std::uint64_t>(*word);
}
std::atomic_ref<std::uint64_t> RequestNumber(void* view) {
  return SequenceWord(view, offsetof(RecordSequence, request));
}
std::atomic_ref<std::uint64_t> AnswerNumber(void* view) {
  return SequenceWord(view, offsetof(RecordSequence, answer));
}

// A number no other record of any sender now running carries: the process
// id above a counter of this process.
std::uint64_t NextRecordNumber() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t n = counter.fetch_add(1) + 1;
  if (n == 0) n = counter.fetch_add(1) + 1;
  return (static_cast<std::uint64_t>(::getpid()) << 32) | n;
}

// Writes the record and its number, then sets "written"; false when it
// could not be set.
bool WriteRecord(void* view, HANDLE written, const POST_EVENT& record, std::uint64_t number) {
  std::memcpy(view, &record, sizeof(POST_EVENT));
  RequestNumber(view).store(number);
  return SetEvent(written) != FALSE;
}

// Waits up to waitMs for the object, as WaitForSingleObject; a set cancel
// event (when there is one) ends the wait as a time-out.
DWORD WaitUnlessCancelled(HANDLE object, HANDLE cancel, DWORD waitMs) {
  if (cancel == nullptr) return WaitForSingleObject(object, waitMs);
  const HANDLE handles[2] = {object, cancel};
  const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, waitMs);
  return wait == WAIT_OBJECT_0 + 1 ? WAIT_TIMEOUT : wait;
}

// Waits up to waitMs for a channel's "ready", as WaitUnlessCancelled; with
// checkPresence, a channel not free within kPresenceLookMs is given up at
// once (*gone) when the service does not run.
DWORD WaitForReady(HANDLE ready, HANDLE cancel, DWORD waitMs, bool checkPresence, bool* gone) {
  *gone = false;
  if (!checkPresence || waitMs <= kPresenceLookMs) return WaitUnlessCancelled(ready, cancel, waitMs);
  const DWORD first = WaitUnlessCancelled(ready, cancel, kPresenceLookMs);
  if (first != WAIT_TIMEOUT) return first;
  if (cancel != nullptr && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) return WAIT_TIMEOUT;
  if (!ServiceRunning() && GetLastError() == ERROR_FILE_NOT_FOUND) {
    *gone = true;
    return WAIT_TIMEOUT;
  }
  return WaitUnlessCancelled(ready, cancel, waitMs - kPresenceLookMs);
}

// How often a notification sender looks at the block's answer number while
// it waits: a sender of another process may have taken the "processed"
// meant for it.
constexpr DWORD kAnswerLookMs = 5;

enum class Answer { kTaken, kNone, kServiceGone };

// Waits up to waitMs for the answer to the record with this number: a
// "processed" that answered another record (a late answer to an earlier
// sender) is passed over. With look (the notification channel), the block is
// also read every kAnswerLookMs, and another sender's number in it is an
// answer too: the receiver gives the channel back only after it took the
// text, so a text of the next sender means ours was taken, even when that
// sender took our "processed" and the receiver has answered it since. With
// checkPresence, an answer not there within kPresenceLookMs is given up at
// once when the service does not run.
Answer WaitForAnswer(HANDLE processed, void* view, std::uint64_t number, DWORD waitMs,
                     HANDLE cancel, bool look, bool checkPresence) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(waitMs);
  bool presenceLooked = !checkPresence;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    DWORD slice = static_cast<DWORD>(left);
    if (look) slice = std::min(slice, kAnswerLookMs);
    if (!presenceLooked) slice = std::min(slice, kPresenceLookMs);
    const DWORD wait = WaitUnlessCancelled(processed, cancel, slice);
    if ((wait == WAIT_OBJECT_0 || look) && AnswerNumber(view).load() == number) return Answer::kTaken;
    if (look && RequestNumber(view).load() != number) return Answer::kTaken;
    if (wait == WAIT_OBJECT_0) continue;  // another record's answer: wait on
    if (wait != WAIT_TIMEOUT || left == 0) return Answer::kNone;
    if (cancel != nullptr && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) return Answer::kNone;
    if (!presenceLooked &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kPresenceLookMs)) {
      presenceLooked = true;
      if (!ServiceRunning() && GetLastError() == ERROR_FILE_NOT_FOUND) return Answer::kServiceGone;
    }
  }
}

// The turn of this process's senders on one notification channel, taken
// within a time limit, and the channel's objects, used under the turn.
class Turn {
 public:
  std::unique_ptr<NotifyObjects> objects;

  bool TakeWithin(DWORD waitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_free.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !m_taken; })) {
      return false;
    }
    m_taken = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_taken = false;
    }
    m_free.notify_one();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_free;
  bool m_taken = false;
};

Turn& NotifyTurn(int channel) {
  static std::mutex guard;
  static std::map<int, Turn> turns;
  std::lock_guard<std::mutex> lock(guard);
  return turns[channel];
}

// Holds a turn taken and gives it back on every way out.
class TurnHold {
 public:
  explicit TurnHold(Turn& turn) : m_turn(turn) {}
  ~TurnHold() { m_turn.Give(); }

 private:
  Turn& m_turn;
};

// Gives "ready" back unless the hand-over got as far as "written".
class ReadyHold {
 public:
  explicit ReadyHold(HANDLE ready) : m_ready(ready) {}
  ~ReadyHold() {
    if (m_ready != nullptr) SetEvent(m_ready);
  }
  void Passed() { m_ready = nullptr; }

 private:
  HANDLE m_ready;
};

// Owns the add mutex while held; releases it on every way out.
class MutexHold {
 public:
  explicit MutexHold(HANDLE mutex) : m_mutex(mutex) {}
  ~MutexHold() { ReleaseMutex(m_mutex); }

 private:
  HANDLE m_mutex;
};

}  // namespace

// ---------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------

void TrainingSender::Open(int channel) {
  Close();
  try {
    m_written.reset(OpenChannelEvent(makeInstanceName(kTrainingWritten, channel)));
    m_block.reset(
        OpenFileMapping(FILE_MAP_WRITE, FALSE, makeInstanceName(kTrainingBlock, channel).c_str()));
    check_error(m_block, LastErrorResult());
    m_view.reset(MapViewOfFile(m_block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    check_error(m_view, LastErrorResult());
    m_blockSize = GetFileMappingSize(m_block.get());
    m_ready.reset(OpenChannelEvent(makeInstanceName(kTrainingReady, channel)));
    m_processed.reset(OpenChannelEvent(makeInstanceName(kTrainingProcessed, channel)));
  } catch (...) {
    Close();
    throw;
  }
}

void TrainingSender::Close() {
  m_written.reset();
  m_view.reset();
  m_block.reset();
  m_ready.reset();
  m_processed.reset();
  m_blockSize = 0;
}

bool TrainingSender::IsOpen() const {
  return m_processed && m_ready && m_written && m_view && m_block &&
         m_blockSize >= kBlockSize;
}

SendResult TrainingSender::Send(const POST_EVENT& record, DWORD waitMs, HANDLE cancel,
                                bool checkPresence) {
  check_error(IsOpen(), E_UNEXPECTED);
  bool gone = false;
  const DWORD ready = WaitForReady(m_ready.get(), cancel, waitMs, checkPresence, &gone);
  if (gone) return {SendOutcome::kServiceGone, 0};
  if (ready == WAIT_TIMEOUT) return {SendOutcome::kBusy, 0};
  check_error(ready == WAIT_OBJECT_0, LastErrorResult());

  // From here the channel is ours until "ready" is given back. A late answer
  // to an earlier record must not pass for the answer to this one: it
  // carries that record's number.
  ResetEvent(m_processed.get());
  const std::uint64_t number = NextRecordNumber();
  if (!WriteRecord(m_view.get(), m_written.get(), record, number)) {
    SetEvent(m_ready.get());
    return {SendOutcome::kNotSignalled, 0};
  }
  SendResult result{SendOutcome::kUnanswered, 0};
  switch (WaitForAnswer(m_processed.get(), m_view.get(), number, waitMs, cancel, false,
                        checkPresence)) {
    case Answer::kTaken:
      result = {SendOutcome::kAnswered, ReadResult(m_view.get())};
      break;
    case Answer::kServiceGone:
      result = {SendOutcome::kServiceGone, 0};
      break;
    case Answer::kNone:
      break;
  }
  // Unanswered: the word still holds the start of our own record, no answer.
  SetEvent(m_ready.get());
  return result;
}

RecordReceiver::RecordReceiver(const std::string& written, const std::string& block,
                               const std::string& processed) {
  m_written.reset(CreateChannelEvent(written, false));
  m_block.reset(CreateBlock(block));
  m_view.reset(MapBlock(m_block.get(), kBlockSize));
  m_processed.reset(CreateChannelEvent(processed, false));
}

bool RecordReceiver::Take(POST_EVENT* record) const {
  const std::uint32_t faults = qm::kernel::MappedViewFaults(m_view.get());
  m_taken = RequestNumber(m_view.get()).load();
  std::memcpy(record, m_view.get(), sizeof(POST_EVENT));
  return qm::kernel::MappedViewFaults(m_view.get()) == faults;
}

bool RecordReceiver::AnswerWith(std::int32_t code) {
  // The sender of the record taken stopped waiting, and another sender's
  // record is in the block now: nobody waits for this answer, and writing
  // it would overwrite the start of that record.
  if (RequestNumber(m_view.get()).load() != m_taken) return true;
  WriteResult(m_view.get(), code);
  AnswerNumber(m_view.get()).store(m_taken);
  return SetEvent(m_processed.get()) != FALSE;
}

TrainingReceiver::TrainingReceiver(int channel, bool startFree)
    : RecordReceiver(makeInstanceName(kTrainingWritten, channel),
                     makeInstanceName(kTrainingBlock, channel),
                     makeInstanceName(kTrainingProcessed, channel)) {
  m_ready.reset(CreateChannelEvent(makeInstanceName(kTrainingReady, channel), startFree));
}

// ---------------------------------------------------------------------------
// Notification
// ---------------------------------------------------------------------------

bool TakeIntoBatch(std::size_t& size, std::size_t& count, std::size_t length) {
  if (length == 0 || count >= kMaxBatchTexts) return false;
  const std::size_t separator = size == 0 ? 0 : 1;
  if (length > kMaxNotifyText || size + separator + length > kMaxNotifyText) return false;
  size += separator + length;
  ++count;
  return true;
}

bool AppendToBatch(std::string& batch, std::size_t& count, std::string_view text) {
  const std::size_t length = strnlen(text.data(), text.size());
  std::size_t size = batch.size();
  if (!TakeIntoBatch(size, count, length)) return false;
  if (!batch.empty()) batch.push_back('\0');
  batch.append(text.data(), length);
  return true;
}

std::vector<std::string> SplitBatch(std::string_view taken, bool* tooMany) {
  std::vector<std::string> texts;
  *tooMany = false;
  while (!taken.empty()) {
    const std::size_t end = std::min(taken.find('\0'), taken.size());
    if (end > 0) {
      if (texts.size() == kMaxBatchTexts) {
        *tooMany = true;
        texts.clear();
        break;
      }
      texts.emplace_back(taken.substr(0, end));
    }
    taken.remove_prefix(std::min(end + 1, taken.size()));
  }
  return texts;
}

SendResult NotifySender::Send(std::string_view text, DWORD waitMs, HANDLE cancel,
                              bool checkPresence) {
  return Hand(text, strnlen(text.data(), text.size()), waitMs, cancel, checkPresence, false);
}

SendResult NotifySender::Post(std::string_view text, DWORD waitMs, HANDLE cancel,
                              bool checkPresence) {
  return Hand(text, strnlen(text.data(), text.size()), waitMs, cancel, checkPresence, true);
}

SendResult NotifySender::PostBatch(std::string_view batch, DWORD waitMs, HANDLE cancel,
                                   bool checkPresence) {
  // A batch that does not end at its own end (a NUL last) or holds an empty
  // text is no batch AppendToBatch made: refused like an empty text.
  const bool wellFormed = !batch.empty() && batch.front() != '\0' && batch.back() != '\0' &&
                          batch.find(std::string_view("\0\0", 2)) == std::string_view::npos;
  return Hand(batch, wellFormed ? batch.size() : 0, waitMs, cancel, checkPresence, true);
}

SendOutcome NotifySender::Confirm(std::uint64_t number, DWORD waitMs, HANDLE cancel,
                                  bool checkPresence) {
  Turn& turn = NotifyTurn(m_channel);
  if (!turn.TakeWithin(waitMs)) return SendOutcome::kUnanswered;
  TurnHold holdTurn(turn);
  if (!turn.objects || turn.objects->opener != ::getpid()) return SendOutcome::kUnanswered;
  void* view = turn.objects->view.get();
  if (AnswerNumber(view).load() == number || RequestNumber(view).load() != number) {
    return SendOutcome::kAnswered;
  }
  switch (WaitForAnswer(turn.objects->processed.get(), view, number, waitMs, cancel, true,
                        checkPresence)) {
    case Answer::kTaken:
      return SendOutcome::kAnswered;
    case Answer::kServiceGone:
      turn.objects.reset();
      return SendOutcome::kServiceGone;
    case Answer::kNone:
      break;
  }
  turn.objects.reset();
  return SendOutcome::kUnanswered;
}

SendResult NotifySender::Hand(std::string_view text, std::size_t length, DWORD waitMs,
                              HANDLE cancel, bool checkPresence, bool post) {
  // Checked before the channel is taken, so a refused text never holds it.
  if (length == 0 || length > kMaxNotifyText) return {SendOutcome::kRefused, 0};

  // The channel's "processed" event is shared by every sender: a thread that
  // waited for it while another thread's answer was on its way would take
  // that answer. This process's senders therefore take turns for the whole
  // hand-over.
  Turn& turn = NotifyTurn(m_channel);
  if (!turn.TakeWithin(waitMs)) return {SendOutcome::kBusy, 0};
  TurnHold holdTurn(turn);

  // Objects a forked child inherited are its parent's holds: never closed
  // here (that would give up the parent's), only left behind.
  if (turn.objects && turn.objects->opener != ::getpid()) static_cast<void>(turn.objects.release());
  if (!turn.objects) turn.objects = OpenNotifyObjects(m_channel);
  try {
    const SendResult result =
        SendOn(*turn.objects, text, length, waitMs, cancel, checkPresence, post);
    if (result.outcome != SendOutcome::kAnswered && result.outcome != SendOutcome::kPosted) {
      turn.objects.reset();
    }
    return result;
  } catch (...) {
    turn.objects.reset();
    throw;
  }
}

std::unique_ptr<NotifyObjects> NotifySender::OpenNotifyObjects(int channel) {
  auto objects = std::make_unique<NotifyObjects>();
  // No "ready" event: the receiver is gone. That is the caller's to report
  // (it may be the thousandth time in a row), so it is thrown without a line
  // of its own.
  objects->ready.reset(
      OpenEvent(EVENT_ALL_ACCESS, FALSE, makeInstanceName(kNotifyReady, channel).c_str()));
  if (!objects->ready) _com_issue_error(LastErrorResult());
  objects->processed.reset(OpenChannelEvent(makeInstanceName(kNotifyProcessed, channel)));
  objects->written.reset(OpenChannelEvent(makeInstanceName(kNotifyWritten, channel)));
  objects->block.reset(
      OpenFileMapping(FILE_MAP_WRITE, FALSE, makeInstanceName(kNotifyBlock, channel).c_str()));
  check_error(objects->block, LastErrorResult());
  objects->view.reset(MapBlock(objects->block.get(), kBlockSize));
  objects->size = GetFileMappingSize(objects->block.get());
  return objects;
}

SendResult NotifySender::SendOn(NotifyObjects& objects, std::string_view text, std::size_t length,
                                DWORD waitMs, HANDLE cancel, bool checkPresence, bool post) {
  bool gone = false;
  const DWORD wait = WaitForReady(objects.ready.get(), cancel, waitMs, checkPresence, &gone);
  if (gone) return {SendOutcome::kServiceGone, 0};
  if (wait == WAIT_TIMEOUT) return {SendOutcome::kBusy, 0};
  check_error(wait == WAIT_OBJECT_0, LastErrorResult());
  ReadyHold hold(objects.ready.get());  // taken: given back unless written
  // A block too small for this text and its number is refused like a
  // missing one.
  check_error(objects.size >= kBlockSize, E_UNEXPECTED);
  auto* data = objects.view.as<NotifyBlock>();
  std::memcpy(data->text, text.data(), length);
  data->text[length] = '\0';
  data->length = static_cast<std::int32_t>(length);
  // The receiver answers with this number; the "processed" event alone may
  // be another sender's (one that stopped waiting, or one of another process
  // that has not seen its answer yet).
  const std::uint64_t number = NextRecordNumber();
  RequestNumber(objects.view.get()).store(number);
  check_error(SetEvent(objects.written.get()), LastErrorResult());
  hold.Passed();  // the receiver gives "ready" back
  if (post) return {SendOutcome::kPosted, 0, number};

  switch (WaitForAnswer(objects.processed.get(), objects.view.get(), number, waitMs, cancel, true,
                        checkPresence)) {
    case Answer::kTaken:
      return {SendOutcome::kAnswered, 0};
    case Answer::kServiceGone:
      return {SendOutcome::kServiceGone, 0};
    case Answer::kNone:
      break;
  }
  return {SendOutcome::kUnanswered, 0};
}

NotifyReceiver::NotifyReceiver(int channel, std::int32_t engineMode) {
  m_written.reset(CreateChannelEvent(makeInstanceName(kNotifyWritten, channel), false));
  m_block.reset(CreateBlock(makeInstanceName(kNotifyBlock, channel)));
  m_view.reset(MapBlock(m_block.get(), sizeof(NotifyBlock)));
  m_processed.reset(CreateChannelEvent(makeInstanceName(kNotifyProcessed, channel), false));
  m_ready.reset(CreateChannelEvent(makeInstanceName(kNotifyReady, channel), true));
  ResetBlock(engineMode);
  // Senders may hold the objects from an earlier run of the service: the
  // channel is free now, whatever state that run left.
  SetEvent(m_ready.get());
}

void NotifyReceiver::ResetBlock(std::int32_t engineMode) {
  auto* block = m_view.as<NotifyBlock>();
  block->length = 0;
  block->text[0] = '\0';
  block->mode = engineMode;
}

NotifyReceiver::Taken NotifyReceiver::Take(std::string& text, std::int32_t engineMode) {
  ResetEvent(m_written.get());
  m_taken = RequestNumber(m_view.get()).load();
  const auto* block = m_view.as<const NotifyBlock>();
  const std::uint32_t faults = qm::kernel::MappedViewFaults(m_view.get());
  const std::int32_t length = block->length;
  text.clear();
  if (length == 0) return Taken::kEmpty;
  if (length < 0 || length > kNotifyLengthLimit ||
      static_cast<std::size_t>(length) > sizeof(NotifyBlock::text)) {
    return Taken::kCorrupted;
  }
  text.assign(block->text, static_cast<std::size_t>(length));
  if (qm::kernel::MappedViewFaults(m_view.get()) != faults) {
    text.clear();
    return Taken::kCorrupted;  // the file was cut under the copy
  }
  ResetBlock(engineMode);
  return Taken::kText;
}

void NotifyReceiver::Release() {
  AnswerNumber(m_view.get()).store(m_taken);
  SetEvent(m_processed.get());
  SetEvent(m_ready.get());
}

// ---------------------------------------------------------------------------
// The service's messages to the web module
// ---------------------------------------------------------------------------

std::string ModuleEventName(const char* base) {
  return std::string(base) + "." + std::to_string(::getpid());
}

ModuleMessage MessageModules(bool reinit) {
  ModuleMessage result;
  const std::string base = reinit ? kModuleReInit : kModuleReload;
  std::vector<std::string> names = qm::kernel::ListEventNames((base + ".").c_str());
  names.insert(names.begin(), base);
  for (const std::string& name : names) {
    qm::kernel::UniqueHandle event(OpenEvent(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    if (!event) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) continue;  // that process has gone
      if (result.error == 0) result.error = error;
      if (error == ERROR_TIMEOUT) break;
      continue;
    }
    if (SetEvent(event.get())) {
      ++result.reached;
    } else if (result.error == 0) {
      result.error = GetLastError();
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Add
// ---------------------------------------------------------------------------

SendResult AddSender::Send(const POST_EVENT& record, DWORD waitMs) {
  qm::kernel::UniqueHandle mutex(CreateMutex(nullptr, FALSE, kAddMutex));
  check_error(mutex, LastErrorResult());
  const DWORD wait = WaitForSingleObject(mutex.get(), waitMs);
  if (wait == WAIT_TIMEOUT) return {SendOutcome::kBusy, 0};
  // Abandoned: a sender ended while it held the turn; the turn is ours now
  // and its record, if any, is overwritten.
  check_error(wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0, LastErrorResult());
  MutexHold hold(mutex.get());

  qm::kernel::UniqueHandle written(OpenChannelEvent(kAddWritten));
  qm::kernel::UniqueHandle processed(OpenChannelEvent(kAddProcessed));
  qm::kernel::UniqueHandle block(OpenFileMapping(FILE_MAP_WRITE, FALSE, kAddBlock));
  check_error(block, LastErrorResult());
  qm::kernel::MappedView view(MapBlock(block.get(), kBlockSize));

  // Only one sender holds the turn: an answer still signalled, or one that
  // comes late, belongs to a sender that stopped waiting for it.
  ResetEvent(processed.get());
  const std::uint64_t number = NextRecordNumber();
  if (!WriteRecord(view.get(), written.get(), record, number)) {
    return {SendOutcome::kNotSignalled, 0};
  }
  if (WaitForAnswer(processed.get(), view.get(), number, waitMs, nullptr, false, false) !=
      Answer::kTaken) {
    return {SendOutcome::kUnanswered, 0};
  }
  return {SendOutcome::kAnswered, ReadResult(view.get())};
}

AddReceiver::AddReceiver() : RecordReceiver(kAddWritten, kAddBlock, kAddProcessed) {}

bool ServiceRunning() {
  qm::kernel::UniqueHandle started(OpenEvent(SYNCHRONIZE, FALSE, kInitDbUpdater));
  return static_cast<bool>(started);
}

}  // namespace event_channel
