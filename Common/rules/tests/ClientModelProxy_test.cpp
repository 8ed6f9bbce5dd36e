// The model-proxy client against a stand-in for the service's side, with the
// client running in a forked process as the other components do.
#include "Common/rules/ClientModelProxy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "Common/rules/CMappingModel.h"
#include "platform/kernel/kernel.h"

namespace {

using qm::kernel::MappedView;
using qm::kernel::UniqueHandle;

// What the service creates at its start: the block with the first text, the
// two auto-reset events, and the lock given out.
struct ServiceSide {
  explicit ServiceSide(const std::string& text, bool unlock = true) {
    block.reset(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | qm::kernel::kMapGroupReadOnly,
                                  0, 0x100000, "Global\\RMMODELPROXYMEM"));
    unlockEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_UNLOCK"));
    saveEvent.reset(CreateEvent(nullptr, FALSE, FALSE, "Global\\RMMPMEM_SAVE"));
    Write(text);
    if (unlock) SetEvent(unlockEvent.get());
  }
  ~ServiceSide() { ClientModelProxy::SetLockTimeoutForTest(10000); }

  void Write(const std::string& text) {
    MappedView v(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    std::memcpy(v.as<char>(), text.c_str(), text.size() + 1);
  }
  std::string Read() {
    MappedView v(MapViewOfFile(block.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return v.as<const char>();
  }
  bool SaveRequested(DWORD ms = 5000) {
    return WaitForSingleObject(saveEvent.get(), ms) == WAIT_OBJECT_0;
  }

  UniqueHandle block, unlockEvent, saveEvent;
};

// Runs body in a child process; its answer (0..255) is the exit code.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientModelProxy, WithoutTheServiceBothCallsAnswerFileNotFound) {
  std::string text = "unchanged";
  EXPECT_EQ(ClientModelProxy::GetModel(text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(ClientModelProxy::PutModel("x"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(ClientModelProxy, ReadAndWriteFromAnotherProcess) {
  ServiceSide service("<FSMappingRules>O'Brien</FSMappingRules>");
  int code = InChild([] {
    std::string text;
    if (ClientModelProxy::GetModel(text) != S_OK) return 1;
    if (text != "<FSMappingRules>O'Brien</FSMappingRules>") return 2;
    if (ClientModelProxy::PutModel("<a>longer text first</a>") != S_OK) return 3;
    if (ClientModelProxy::PutModel("<b/>") != S_OK) return 4;
    BSTR wide = nullptr;
    if (ClientModelProxy::GetModel(&wide) != S_OK) return 5;
    bool same = qm::BstrToUtf8(wide) == "<b/>";
    SysFreeString(wide);
    return same ? 0 : 6;
  });
  EXPECT_EQ(code, 0);
  // The store was asked for (the two requests collapse into one), and the
  // lock was given back.
  EXPECT_TRUE(service.SaveRequested());
  EXPECT_FALSE(service.SaveRequested(0));
  EXPECT_EQ(service.Read(), "<b/>");
  std::string text;
  EXPECT_EQ(ClientModelProxy::GetModel(text), S_OK);
  EXPECT_EQ(text, "<b/>");
}

TEST(ClientModelProxy, LockHeldElsewhereTimesOut) {
  ServiceSide service("<old/>", /*unlock=*/false);
  ClientModelProxy::SetLockTimeoutForTest(50);
  int code = InChild([] {
    ClientModelProxy::SetLockTimeoutForTest(50);
    std::string text;
    if (ClientModelProxy::GetModel(text) != E_FAIL) return 1;
    if (ClientModelProxy::PutModel("<new/>") != E_FAIL) return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(service.Read(), "<old/>");
  EXPECT_FALSE(service.SaveRequested(0));
}

TEST(ClientModelProxy, TextThatDoesNotFitIsRefusedWhole) {
  ServiceSide service("<old/>");
  std::string big(0x100000, 'x');
  EXPECT_EQ(ClientModelProxy::PutModel(big), E_FAIL);
  EXPECT_EQ(service.Read(), "<old/>");
  EXPECT_FALSE(service.SaveRequested(0));
  big.resize(0xFFFFF);  // 1,048,575 bytes and the NUL fit exactly
  EXPECT_EQ(ClientModelProxy::PutModel(big), S_OK);
  EXPECT_EQ(service.Read().size(), 0xFFFFFu);
  EXPECT_TRUE(service.SaveRequested(0));
}

TEST(ClientModelProxy, DocumentObjectLoadsAndSavesThroughTheProxy) {
  ServiceSide service(
      "<FSMappingRules><Events/><AllowEvents/><Classifiers/><ExcludeSets>"
      "<ExcludeSet id=\"prevblocked\"/></ExcludeSets></FSMappingRules>");
  int code = InChild([] {
    CMappingModel model(nullptr);
    if (!model.Document().hasChildNodes()) return 1;
    return model.AddExcludeSetWithID("s1", "From the child", "", {}) ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(service.SaveRequested());
  EXPECT_NE(service.Read().find("<ExcludeSet name=\"From the child\" id=\"s1\"/>"),
            std::string::npos);
  // A file-bound model with flags 0 reads the same text.
  CMappingModel again("", false, 0);
  EXPECT_TRUE(again.GetExcludeSetNode(u"s1"));
}

}  // namespace
