// A recording administration server for the node tests: it keeps what it
// is told (configuration values by the call's second argument, policy
// values by its first) and answers reads from that, or with the caller's
// default. The fixture also holds the scripted window layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "console/PolicyManager.h"
#include "platform/base/text.h"
#include "platform/ui/testing/scripted_host.h"

namespace console_test {

inline std::string Render(const VARIANT& v) {
  if (v.vt == VT_BSTR) return qm::Utf16ToUtf8(v.bstrVal ? v.bstrVal : u"");
  if (v.vt == VT_I4) return std::to_string(v.lVal);
  if (v.vt == VT_BOOL) return v.boolVal ? "true" : "false";
  return "?";
}

// Posts a change of a policy row as the row's page does (through a notify
// handle of its own); the param the node's property change receives.
inline LPARAM PostRowChange(std::int32_t row, std::int64_t value) {
  std::vector<LPARAM> params;
  const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM p) { params.push_back(p); });
  auto change = std::make_unique<Policy::PolicyChange>();
  change->row = row;
  change->value = value;
  Policy::PostPolicyChange(handle, std::move(change));
  MMCFreeNotifyHandle(handle);
  return params.empty() ? LPARAM{0} : params.front();
}

class RecordingServerTest : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    auto get = [this](int name) {
      return [this, name](const admin_test::RecordedCall& c) {
        const auto it = values.find(Render(c.received[name]));
        return admin_test::Answer{S_OK,
                                  it != values.end() ? _variant_t(it->second) : c.received[name + 1]};
      };
    };
    auto set = [this](int name) {
      return [this, name](const admin_test::RecordedCall& c) {
        values[Render(c.received[name])] = c.received[name + 1].lVal;
        return admin_test::Answer{};
      };
    };
    state->handlers["GetConfigParam"] = get(1);
    state->handlers["SetConfigParam"] = set(1);
    state->handlers["GetPolicyValue"] = get(0);
    state->handlers["SetPolicyValue"] = set(0);
  }

  // Every call so far, "Name arg arg ...".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const admin_test::RecordedCall& c : state->calls) {
      std::string line = c.name;
      for (const _variant_t& v : c.received) line += " " + Render(v);
      out.push_back(line);
    }
    return out;
  }
  // The calls made since the last look, without the reads.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const std::string& line : Calls())
      if (line.rfind("Get", 0) != 0) out.push_back(line);
    state->calls.clear();
    return out;
  }

  std::shared_ptr<admin_test::FakeServerState> state = std::make_shared<admin_test::FakeServerState>();
  admin_test::FakeActivation activation{state};
  std::map<std::string, int> values;
  qm::ui::testing::UiTestEnvironment ui;
  std::vector<qm::ui::MessageBoxRequest>& boxes = ui.pickers.messageBoxes;
  std::deque<int>& answers = ui.pickers.messageBoxAnswers;
};

}  // namespace console_test
