// The add-to-training client against a stand-in updater in a second process.
#include "Common/service/CAdd2TrainDb.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Common/mapping/POST_EVENT.h"
#include "Common/mapping/event_channel.h"
#include "Common/rules/builtin_rules.h"
#include "platform/kernel/kernel.h"

namespace {

// The built-in rules, without the model proxy.
class TestAdd : public CAdd2TrainDb {
 protected:
  std::unique_ptr<EventMapper::CEventMapper> CreateMapper() override {
    std::u16string text = builtin_rules::Document();
    return std::make_unique<EventMapper::CEventMapper>(false, "", &text);
  }
};

// Under kSilent the record is taken and can still be reported, but the sender gets no answer and
// runs into its own wait limit.
enum class Answer { kStore, kRefuse, kSilent, kByTarget };

// The updater's end of the add channel in a forked process; reports every
// record it took through a pipe. kByTarget stores records whose target holds
// "store" and refuses the others, after a pause, so two senders overlap.
class AddUpdater {
 public:
  // Both pipes exist before the fork, so each process inherits them: report carries data from
  // child to parent, control only signals the end. Nothing is written to control; the child learns
  // that it should stop when the parent closes its end.
  AddUpdater(Answer answer, bool started = true, bool reporting = true) {
    int report[2];
    int control[2];
    if (pipe(report) != 0 || pipe(control) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(control[1]);
      // With started false the event exists but stays unset, which lets a test offer a channel
      // whose updater does not count as running.
      qm::kernel::UniqueHandle init(CreateEvent(nullptr, TRUE, started ? TRUE : FALSE,
                                                event_channel::kInitDbUpdater));
      event_channel::AddReceiver receiver;
      // The byte goes out only after the event and the receiver exist, so a parent that has read
      // it can send at once without racing the child's set-up.
      char r = 'R';
      if (write(report[1], &r, 1) != 1) _exit(1);
      for (;;) {
        pollfd fd{control[0], POLLIN, 0};
        // The closed control pipe shows up here as a hang-up, which poll reports although only
        // POLLIN was asked for.
        if (poll(&fd, 1, 0) > 0) break;
        // The 20 ms limit sets how long the child may sit idle before it looks at the control pipe
        // again.
        if (WaitForSingleObject(receiver.Written(), 20) != WAIT_OBJECT_0) continue;
        auto record = std::make_unique<POST_EVENT>();
        receiver.Take(record.get());
        bool store = answer == Answer::kStore;
        if (answer == Answer::kByTarget) {
          usleep(100000);
          store = std::strstr(record->aElements[11].pszOrgStrVal, "store") != nullptr;
        }
        // The answer comes before the report, so a full report pipe cannot delay the answer to the
        // record just taken.
        if (answer != Answer::kSilent) receiver.Answer(store);
        // (The pipe holds three records: a test that reports reads them.)
        if (reporting && write(report[1], record.get(), sizeof(POST_EVENT)) != sizeof(POST_EVENT))
          _exit(1);
      }
      // _exit skips the exit handlers and static destructors copied from the test process, which
      // must run only in the parent.
      _exit(0);
    }
    // The parent must drop its copy of the write end, or a read would not see end of file after
    // the child has died.
    close(report[1]);
    close(control[0]);
    report_ = report[0];
    control_ = control[1];
    char r = 0;
    pollfd fd{report_, POLLIN, 0};
    // A child that died early gives end of file, a stuck one the five-second timeout; both leave
    // ready_ false, so tests assert Ready() before sending.
    ready_ = poll(&fd, 1, 5000) > 0 && read(report_, &r, 1) == 1 && r == 'R';
  }
  // The order matters: closing control_ is what ends the child's loop, and waitpid would block
  // without it. report_ closes last, so a record still being written has a reader until the child
  // is gone.
  ~AddUpdater() {
    close(control_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(report_);
  }
  bool Ready() const { return ready_; }
  // A pipe may hand over one record in several pieces, so the loop reads until the whole structure
  // is filled. The timeout applies to each piece, not to the whole record; a timeout, an error or
  // end of file gives nullopt.
  std::optional<POST_EVENT> Next(int timeoutMs = 5000) {
    POST_EVENT record;
    auto* p = reinterpret_cast<char*>(&record);
    std::size_t left = sizeof record;
    while (left > 0) {
      pollfd fd{report_, POLLIN, 0};
      if (poll(&fd, 1, timeoutMs) <= 0) return std::nullopt;
      const ssize_t n = read(report_, p, left);
      if (n <= 0) return std::nullopt;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return record;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
  bool ready_ = false;
};

std::u16string Alert(const std::string& body) {
  std::u16string out;
  // Each byte becomes one 16-bit unit. The unsigned type keeps bytes above 127 from being
  // sign-extended; multi-byte text is not decoded.
  for (unsigned char c : "<INTRUSION_EVENT>" + body + "</INTRUSION_EVENT>") out.push_back(c);
  return out;
}

TEST(Add2TrainDb, AlertTextsBecomeRecords) {
  struct Case {
    const char* body;
    int newClass;
  } cases[] = {
      {"<Class>1</Class>", 2},
      {"<Class>3</Class>", 2},
      {"<Class>0</Class>", 3},
      {"<Class>2</Class>", 3},
      {"", 3},
  };
  // The table pins the class mapping: 1 and 3 become 2, while 0, 2 and a missing class become 3.
  for (const Case& c : cases) {
    EventMapper::LogEvent_ e;
    int newClass = 0;
    CAdd2TrainDb::ParseAlert(
        std::string("<INTRUSION_EVENT><ClientHost>10.1.2.3</ClientHost>"
                    "<Target>/a.asp?x=1&amp;y=&lt;2&gt;</Target><ServiceStatus>404</ServiceStatus>"
                    "<BlockingType>Target Url</BlockingType><EventFrom>2</EventFrom>") +
            c.body + "</INTRUSION_EVENT>",
        e, newClass);
    EXPECT_EQ(newClass, c.newClass) << c.body;
    // The entities in the text must come back decoded, so "&amp;" and "&lt;2&gt;" turn into "&"
    // and "<2>".
    EXPECT_EQ(e.Target, "/a.asp?x=1&y=<2>");
    EXPECT_EQ(e.ClientHost, "10.1.2.3");
    EXPECT_EQ(e.ServiceStatus, 404u);
    EXPECT_EQ(e.Operation, "");  // the event-details page sends none
    EXPECT_EQ(e.Username, "");
    EXPECT_EQ(e.AdminConfig, 1u);
    EXPECT_EQ(e.BlockingType, "Target Url");
    EXPECT_EQ(e.EventFrom, 2);
    EXPECT_EQ(e.SecurityMode, 1);  // none in the text: the record's own
  }
  // A text without them keeps the record's mode and origin, so the vector
  // shows in the training list; given ones are taken.
  EventMapper::LogEvent_ e;
  int newClass = 0;
  CAdd2TrainDb::ParseAlert("<INTRUSION_EVENT><Target>/</Target></INTRUSION_EVENT>", e, newClass);
  EXPECT_EQ(e.SecurityMode, EventMapper::LogEvent_().SecurityMode);
  EXPECT_EQ(e.EventFrom, EventMapper::LogEvent_().EventFrom);
  CAdd2TrainDb::ParseAlert("<a><SecurityMode>4</SecurityMode><EventFrom>3</EventFrom></a>", e, newClass);
  EXPECT_EQ(e.SecurityMode, 4);
  EXPECT_EQ(e.EventFrom, 3);
}

TEST(Add2TrainDb, RecordReachesTheUpdater) {
  AddUpdater updater(Answer::kStore);
  ASSERT_TRUE(updater.Ready());
  TestAdd add;
  // Class 1 in the alert must arrive as lClass 2, and the escaped ampersand in the target as a
  // plain one.
  EXPECT_EQ(add.Add2TrainDbXml(Alert("<ClientHost>10.0.0.1</ClientHost><Target>/x&amp;y</Target>"
                                     "<Parameters>a=1</Parameters><Class>1</Class>"
                                     "<BlockingType>Predefined rules</BlockingType>"
                                     "<ServerName>www.test</ServerName>")),
            S_OK);
  const auto record = updater.Next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lClass, 2);
  EXPECT_EQ(record->nElements, kPostEventElements);
  EXPECT_STREQ(record->pszType, "Predefined rules");
  EXPECT_STREQ(record->pszServerName, "www.test");
  // Index 11 is also the element that AddUpdater inspects for kByTarget, so a changed element
  // order breaks both places.
  EXPECT_STREQ(record->aElements[11].pszOrgName, "Target");
  EXPECT_STREQ(record->aElements[11].pszOrgStrVal, "/x&y");
  EXPECT_STREQ(record->aElements[10].pszOrgStrVal, "");  // Operation
}

TEST(Add2TrainDb, FailuresAreReported) {
  TestAdd add;
  // A short limit keeps the kSilent case brief, since that one has to wait it out in full.
  add.SetWaitLimit(500);
  const std::u16string alert = Alert("<Target>/</Target><Class>0</Class>");
  // No service at all.
  EXPECT_EQ(add.Add2TrainDbXml(alert), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
  {  // The channel is there but the updater has not started.
    // Each updater lives in its own block, so its process has ended before the next case builds
    // another under the same names.
    AddUpdater updater(Answer::kStore, false);
    ASSERT_TRUE(updater.Ready());
    EXPECT_EQ(add.Add2TrainDbXml(alert), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
  }
  {
    AddUpdater updater(Answer::kSilent);
    ASSERT_TRUE(updater.Ready());
    EXPECT_EQ(add.Add2TrainDbXml(alert), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  }
  {
    AddUpdater updater(Answer::kRefuse);
    ASSERT_TRUE(updater.Ready());
    EXPECT_EQ(add.Add2TrainDbXml(alert), E_FAIL);
  }
  {  // Started, but the channel itself is missing.
    // The start event is set here by the test itself and no receiver is built, so the send gets
    // past the start check and fails later. Any failure code is accepted.
    qm::kernel::UniqueHandle init(CreateEvent(nullptr, TRUE, TRUE, event_channel::kInitDbUpdater));
    EXPECT_TRUE(FAILED(add.Add2TrainDbXml(alert)));
  }
}

TEST(Add2TrainDb, TwoSendersEachGetTheirOwnAnswer) {
  // Reporting is off because nobody calls Next() here: three rounds send six records, and a full
  // pipe would block the child.
  AddUpdater updater(Answer::kByTarget, true, false);
  ASSERT_TRUE(updater.Ready());
  // While the child pauses 100 ms over one record, the other sender has to wait its turn. An
  // answer that reached the wrong sender would swap S_OK and E_FAIL, and the 5000 limit leaves
  // ample room for both pauses.
  for (int round = 0; round < 3; ++round) {
    auto stored = std::async(std::launch::async, [] {
      TestAdd add;
      add.SetWaitLimit(5000);
      return add.Add2TrainDbXml(Alert("<Target>/store/me</Target>"));
    });
    auto refused = std::async(std::launch::async, [] {
      TestAdd add;
      add.SetWaitLimit(5000);
      return add.Add2TrainDbXml(Alert("<Target>/refuse/me</Target>"));
    });
    EXPECT_EQ(stored.get(), S_OK);
    EXPECT_EQ(refused.get(), E_FAIL);
  }
}

}  // namespace
