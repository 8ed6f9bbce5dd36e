// event_channel: the hand-over channels between the processes that see
// requests (the web-server module, the service's log import, the console's
// add-to-training action) and the service, both ends in one place.
//
// Three channels, each a named shared block and named events:
//   training      one POST_EVENT record per hand-over; the service answers a
//                 32-bit result code at offset 0 of the block (0 not stored,
//                 1 stored, 2 not stored and switched to monitoring, 3 stored
//                 and switched);
//   notification  one intrusion-event text per hand-over, in a NotifyBlock;
//                 nothing is answered but "processed";
//   add           one POST_EVENT record to add to the training data; the
//                 service answers a 32-bit result at offset 0 (1 stored,
//                 0 not).
// The service creates every object (the receivers below); the senders only
// open them, so a missing object means that the service is not running.
// Training and notification objects are named "<base>_<channel>"
// (makeInstanceName); the add channel's names carry no suffix.
//
// The hand-overs:
//   training      wait "ready", write, set "written", wait "processed", read
//                 the result, set "ready" again: the sender gives the
//                 channel back, also when nothing was answered in time;
//   notification  wait "ready", write, set "written", wait "processed": the
//                 receiver gives "ready" back after it took the text. A text
//                 that is empty or does not fit is refused before the channel
//                 is taken, and a channel taken but never written is given
//                 back, so a failed sender never keeps "ready". Senders of
//                 several processes share the channel: the next one may take
//                 "ready" (and even the shared "processed") before the last
//                 one has seen its answer, so every text carries a number
//                 and the receiver writes the number it answered into the
//                 block; a sender takes that, not the event, as its answer;
//   add           take the named mutex kAddMutex (senders of every process
//                 take turns, so none overwrites another's record), write,
//                 set "written", wait "processed", read the result, release.
// Every wait of a sender is bounded by the limit its caller passes; a
// sender never blocks longer than a few such limits.
//
// Threads: a sender object is used by one thread at a time (TrainingSender)
// or is made per hand-over (NotifySender, AddSender). The threads of one
// process that send on the same notification channel take turns (the
// channel's "processed" event is shared by every sender, and a thread must
// not take an answer meant for another). Receivers are used by the owning
// worker thread only.
//
// Errors: a missing or unusable object raises a _com_error (checking macros,
// with the HRESULT of the system error) for the caller to log; outcomes of
// the protocol (busy, unanswered, refused) are answered as SendOutcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/foundation/helpers.h"
#include "Common/mapping/POST_EVENT.h"
#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

namespace event_channel {

// ---- names
inline constexpr const char* kTrainingWritten = "Global\\__QVX_IDS_Post_Event__";
inline constexpr const char* kTrainingBlock = "Global\\__QVX_IDS_Post__";
inline constexpr const char* kTrainingReady = "Global\\__QVX_IDS_Pred_Post_Event__";
inline constexpr const char* kTrainingProcessed = "Global\\__QVX_IDS_Notify_Event_ProcU__";
inline constexpr const char* kNotifyReady = "Global\\__QVX_IDS_Notify_Event_Pred__";
inline constexpr const char* kNotifyWritten = "Global\\__QVX_IDS_Notify_Event__";
inline constexpr const char* kNotifyBlock = "Global\\__QVX_IDS_Notify__";
inline constexpr const char* kNotifyProcessed = "Global\\__QVX_IDS_Notify_Event_Proc__";
inline constexpr const char* kAddBlock = "Global\\__QVX_IDS_Add__";
inline constexpr const char* kAddWritten = "Global\\__QVX_IDS_Add_Event__";
inline constexpr const char* kAddProcessed = "Global\\__QVX_IDS_Notify_Event_Add__";
inline constexpr const char* kAddMutex = "Global\\__QVX_IDS_Add_Mutex__";
// Set by the service while its database updater runs (manual reset, no
// channel suffix): the training channel exists once it is set.
inline constexpr const char* kInitDbUpdater = "Global\\__QVX_IDS_InitDbUpdater__";

// ---- the service's messages to the web module
// Every process that has the web module loaded makes its own pair of
// auto-reset events "<name>.<pid>" (ModuleEventName); the service sets every
// event of a family (MessageModules), and one of the bare name. A reload
// makes a module read its settings, address sets and rules again; a
// re-initialisation also starts its engine anew (for the mode). The modules
// learn the mode from the settings as well, so a message that does not
// reach a process costs it no more than its next request.
inline constexpr const char* kModuleReload = "Global\\__QVX_IDS_FS_ReloadEvent__";
inline constexpr const char* kModuleReInit = "Global\\__QVX_IDS_FS_ReInitEvent__";

// The calling process's own event of the family base.
std::string ModuleEventName(const char* base);

struct ModuleMessage {
  int reached = 0;   // events set
  DWORD error = 0;   // the first failure other than a process that is gone
};
// Sets every event of the family (the reload or the re-init one). The
// kernel-object table held by a stopped process ends the round at the first
// call that times out (ERROR_TIMEOUT): every later one would wait as long.
ModuleMessage MessageModules(bool reinit);

// Whether the service of this namespace runs: its start-up event
// kInitDbUpdater exists. The service makes it first at start and closes it
// last at stop, an object lives only while a live process holds it, and
// names are per namespace, so another installation's service on the same
// machine never counts.
bool ServiceRunning();

// The name of one channel's object: "<base>_<channel>" ("%s_%d").
using ::makeInstanceName;

// ---- layouts
// Every block is this large.
inline constexpr std::size_t kBlockSize = 131072;

// The notification block. The sender writes length and text; the receiver
// writes its engine mode and, after taking a text, length 0 and an empty
// text.
#pragma pack(push, 1)
struct NotifyBlock {
  std::int32_t mode;    // the service's engine mode; senders never write it
  std::int32_t length;  // the text's length in bytes, without its NUL
  char text[kBlockSize - 8];
};
#pragma pack(pop)
static_assert(offsetof(NotifyBlock, mode) == 0);
static_assert(offsetof(NotifyBlock, length) == 4);
static_assert(offsetof(NotifyBlock, text) == 8);
static_assert(sizeof(NotifyBlock) == kBlockSize);

// The notification block ends, like the record blocks, with the number of
// the text in it and the number the receiver answered last (a
// RecordSequence at kSequenceOffset): the longest text a sender hands over,
// with its NUL, fills the text area up to there.
inline constexpr std::size_t kMaxNotifyText = kBlockSize - 16 - offsetof(NotifyBlock, text) - 1;
// Lengths above this are a corrupted block to the receiver.
inline constexpr std::int32_t kNotifyLengthLimit = 0x1FFFF;

// Training and add blocks hold one POST_EVENT at offset 0; the receiver's
// answer overwrites its first 4 bytes.
inline constexpr std::size_t kResultOffset = 0;
static_assert(sizeof(POST_EVENT) <= kBlockSize);

// At the end of the training and add blocks, past any record: the number
// the sender gave the record in the block, and the number of the record the
// receiver answered last. A sender takes an answer only when it carries its
// own number, so a late answer to an earlier sender (one that stopped
// waiting) is never taken for its own; and a receiver answers only while
// the block still holds the record it took, so a late answer never
// overwrites the next sender's record.
#pragma pack(push, 1)
struct RecordSequence {
  std::uint64_t request;  // written by the sender with its record (never 0)
  std::uint64_t answer;   // written by the receiver with its answer
};
#pragma pack(pop)
inline constexpr std::size_t kSequenceOffset = kBlockSize - sizeof(RecordSequence);
static_assert(sizeof(RecordSequence) == 16);
static_assert(offsetof(RecordSequence, request) == 0);
static_assert(offsetof(RecordSequence, answer) == 8);
static_assert(kSequenceOffset >= sizeof(POST_EVENT));
static_assert(kSequenceOffset % 8 == 0);
static_assert(offsetof(NotifyBlock, text) + kMaxNotifyText + 1 == kSequenceOffset);

// ---- several texts in one hand-over
// A sender with several texts queued hands them over together, so the
// receiver is woken once for all of them: in the block they follow each
// other with a NUL between two. A text never holds a NUL (a sender's text
// ends at its first one), so a block with one text reads as it always did.
inline constexpr std::size_t kMaxBatchTexts = 64;

// Appends text, up to its first NUL, to batch (count: the texts in it) when
// it is not empty and the batch has room for it: at most kMaxBatchTexts
// texts and kMaxNotifyText bytes with the NULs between them.
bool AppendToBatch(std::string& batch, std::size_t& count, std::string_view text);
// AppendToBatch's rule on sizes alone: whether a text of length characters
// (up to its first NUL) joins a batch of size bytes and count texts; when it
// does, size and count take it in. So what a batch will hold is known
// before it is joined.
bool TakeIntoBatch(std::size_t& size, std::size_t& count, std::size_t length);

// The texts of a taken block, empty pieces left out. A block of more than
// kMaxBatchTexts texts is no sender's: nothing of it is answered and
// *tooMany is set.
std::vector<std::string> SplitBatch(std::string_view taken, bool* tooMany);

// ---- senders

enum class SendOutcome {
  kAnswered,      // written, and the receiver answered within the limit
  kBusy,          // the channel was not free within the limit: nothing written
  kServiceGone,   // not free, or not answered, and the service does not run
  kUnanswered,    // written, but no answer within the limit
  kNotSignalled,  // written, but "written" could not be set (nothing will answer)
  kRefused,       // the text is empty or does not fit: the channel was not taken
  kPosted,        // written; its answer is NotifySender::Confirm's to learn
};

struct SendResult {
  SendOutcome outcome = SendOutcome::kBusy;
  std::int32_t code = 0;  // the receiver's answer; 0 unless kAnswered
  std::uint64_t number = 0;  // the text's number when kPosted
};

// A sender that checks presence (the web module's) waits kPresenceLookMs
// for "ready", and then for its answer, first; a channel not free (or an
// answer not there) by then is given up at once when the service does not
// run (ServiceRunning), rather than waited for to the limit: a service
// stopped cleanly costs a request next to nothing. The look takes the
// kernel-object table only when the service is slow.
inline constexpr DWORD kPresenceLookMs = 20;

// The training channel's sending end, held open for the whole training mode.
class TrainingSender {
 public:
  // Opens channel n's objects (written, block and its view, ready,
  // processed); a missing one raises the HRESULT of the system error and
  // leaves the sender closed.
  void Open(int channel);
  void Close();
  // Open, and the block holds a record.
  bool IsOpen() const;
  // One hand-over; waitMs bounds the wait for "ready" and the one for
  // "processed" each, and a set `cancel` event (the sender's stop) ends
  // either at once, as a time-out. A failed wait for "ready" (not a
  // time-out) raises.
  SendResult Send(const POST_EVENT& record, DWORD waitMs, HANDLE cancel = nullptr,
                  bool checkPresence = false);

 private:
  qm::kernel::UniqueHandle m_written;
  qm::kernel::UniqueHandle m_block;
  qm::kernel::MappedView m_view;
  qm::kernel::UniqueHandle m_ready;
  qm::kernel::UniqueHandle m_processed;
  std::uint64_t m_blockSize = 0;
};

struct NotifyObjects;

// The notification channel's sending end. A process opens a channel's
// objects at its first hand-over and keeps them (so a hand-over takes no
// lock of the kernel-object table, and a stalled table costs at most that
// first open); after a hand-over that did not get through they are dropped
// and the next one opens them again.
class NotifySender {
 public:
  explicit NotifySender(int channel) : m_channel(channel) {}
  // Hands one text over (up to its first NUL). waitMs bounds the wait for
  // this process's turn, for "ready" and for "processed" each; a set
  // `cancel` event (the sender's stop) ends the waits for "ready" and
  // "processed" at once, as a time-out. A missing object or a failed wait
  // raises; a channel taken and not written is given back first.
  SendResult Send(std::string_view text, DWORD waitMs, HANDLE cancel = nullptr,
                  bool checkPresence = false);
  // The same up to "written" (kPosted with the text's number), without the
  // wait for the answer: the receiver gives "ready" back only once it took
  // the text, so the next hand-over on the channel waits for that anyway.
  // A sender that posts learns the answer later with Confirm.
  SendResult Post(std::string_view text, DWORD waitMs, HANDLE cancel = nullptr,
                  bool checkPresence = false);
  // Post of several texts at once, as AppendToBatch joined them.
  SendResult PostBatch(std::string_view batch, DWORD waitMs, HANDLE cancel = nullptr,
                       bool checkPresence = false);
  // Whether the receiver took the posted text of this number: kAnswered at
  // once when it has (it answered, or another text followed it into the
  // block), else after waiting up to waitMs for its answer (kUnanswered,
  // or kServiceGone as Send says).
  SendOutcome Confirm(std::uint64_t number, DWORD waitMs, HANDLE cancel = nullptr,
                      bool checkPresence = false);

 private:
  static std::unique_ptr<NotifyObjects> OpenNotifyObjects(int channel);
  SendResult Hand(std::string_view text, std::size_t length, DWORD waitMs, HANDLE cancel,
                  bool checkPresence, bool post);
  static SendResult SendOn(NotifyObjects& objects, std::string_view text, std::size_t length,
                           DWORD waitMs, HANDLE cancel, bool checkPresence, bool post);
  int m_channel;
};

// The add channel's sending end: objects opened for one hand-over.
class AddSender {
 public:
  // Hands one record over; waitMs bounds the wait for the add mutex and the
  // one for "processed" each. A missing object raises, with nothing written.
  // The code of an answered hand-over is 1 (stored) or 0 (not stored).
  SendResult Send(const POST_EVENT& record, DWORD waitMs);
};

// ---- receivers (the service's ends)

// The receiving end of a record channel (training or add): the block and
// its "written" and "processed" events.
class RecordReceiver {
 public:
  // Set by a sender when a record is in the block.
  HANDLE Written() const { return m_written.get(); }
  // Copies the record out of the block. False when the block's file was
  // cut while it was read (a member of the group may do that): the copy is
  // not the record, and the caller refuses it.
  bool Take(POST_EVENT* record) const;

 protected:
  // Creates (or opens) the objects; a failure raises.
  RecordReceiver(const std::string& written, const std::string& block,
                 const std::string& processed);
  // Writes the answer at offset 0 and sets "processed".
  bool AnswerWith(std::int32_t code);

 private:
  qm::kernel::UniqueHandle m_written;
  qm::kernel::UniqueHandle m_block;
  qm::kernel::MappedView m_view;
  qm::kernel::UniqueHandle m_processed;
  mutable std::uint64_t m_taken = 0;  // the number of the record taken last
};

// The training channel's receiving end (the service's database updater).
// Senders give "ready" back themselves; the receiver only creates it.
class TrainingReceiver : public RecordReceiver {
 public:
  // Creates (or opens) channel n's objects; "ready" starts signalled unless
  // startFree is false. A failure raises.
  explicit TrainingReceiver(int channel, bool startFree = true);
  // Writes the result code and sets "processed".
  bool Answer(std::int32_t code) { return AnswerWith(code); }

 private:
  qm::kernel::UniqueHandle m_ready;
};

// The notification channel's receiving end (the service's dispatcher).
class NotifyReceiver {
 public:
  enum class Taken {
    kText,       // the text was copied out and the block reset
    kEmpty,      // length 0
    kCorrupted,  // a length below 0, above kNotifyLengthLimit or past the block,
                 // or the block's file cut while the text was read
  };

  // Creates (or opens) channel n's objects and resets the block with the
  // engine mode. A failure raises.
  NotifyReceiver(int channel, std::int32_t engineMode);
  HANDLE Written() const { return m_written.get(); }
  // Length 0, an empty text and the engine mode.
  void ResetBlock(std::int32_t engineMode);
  // After "written": copies the text out and resets the block, so a sender
  // may reuse it from here on. An empty or corrupted block is left as it is.
  Taken Take(std::string& text, std::int32_t engineMode);
  // After every Take, whatever it gave: "processed", then "ready" (a sender
  // that waits for "ready" must not take the channel while the answer to the
  // last one is still on its way).
  void Release();
  const NotifyBlock& Block() const { return *m_view.as<const NotifyBlock>(); }

 private:
  qm::kernel::UniqueHandle m_written;
  qm::kernel::UniqueHandle m_block;
  qm::kernel::MappedView m_view;
  qm::kernel::UniqueHandle m_processed;
  qm::kernel::UniqueHandle m_ready;
  std::uint64_t m_taken = 0;  // the number of the text taken last
};

// The add channel's receiving end (the service's database updater).
class AddReceiver : public RecordReceiver {
 public:
  // Creates (or opens) the add channel's objects. A failure raises.
  AddReceiver();
  // Writes 1 (stored) or 0 and sets "processed".
  bool Answer(bool stored) { return AnswerWith(stored ? 1 : 0); }
};

}  // namespace event_channel
