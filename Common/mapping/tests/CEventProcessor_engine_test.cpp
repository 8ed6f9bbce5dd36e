// The event processor in monitoring mode with the real classifier engine over
// training data published as the service publishes it.
#include <gtest/gtest.h>

#include <string>

#include "Common/mapping/CEventProcessor.h"
#include "Common/mapping/tests/classifier_fixture.h"
#include "Common/mapping/tests/mapper_fixture.h"
#include "Common/mapping/tests/service_double.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace {

using EventMapper::CEventMapper;
using EventMapper::LogEvent_;

void SetConfig(const char* name, std::int32_t value) {
  CIDSConfigHelper helper;
  ASSERT_TRUE(
      SUCCEEDED(helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t(name), _variant_t(value))));
}

// The built-in rules without the model proxy; the engine is the real one.
class RulesProcessor : public CEventProcessor {
 public:
  RulesProcessor() { SetWaitLimits(2000, 2000, 2000); }
  ~RulesProcessor() override { ExitMode(); }

 protected:
  std::unique_ptr<CEventMapper> CreateMapper(bool allow) override {
    std::u16string text = mapper_test::Rules();
    return std::make_unique<CEventMapper>(allow, "", &text);
  }
};

TEST(EventProcessorEngine, OutliersFoundByTheEngineAreBlockedAndReported) {
  SetConfig("Mode", 1);
  SetConfig("RMEngineMode", 1);
  // The engine's defaults: untrusted vectors only, by resemblance.
  SetConfig("EnginePercentage", 100);
  SetConfig("EngineThresholdUntrusted", 90);
  SetConfig("EngineThresholdTrusted", 100);
  CIDSConfigHelper helper;
  ASSERT_TRUE(
      SUCCEEDED(helper.SetPolicyValue(_bstr_t("EngineFilter"), _variant_t(std::int32_t{5}))));
  classifier_test::ServiceDouble data;
  data.Publish({classifier_test::Vector({}, 1, 4242, "/attack.asp", "")});
  processor_test::ServiceOptions options;
  options.training = false;
  processor_test::ServiceDouble service(options);
  ASSERT_TRUE(service.Started());

  RulesProcessor processor;
  ASSERT_TRUE(processor.Init(1));

  LogEvent_ attack;
  attack.ClientHost = "192.168.0.1";
  attack.Operation = "GET";
  attack.Target = "/attack.asp";
  bool block = false;
  ASSERT_TRUE(processor.ProcessEvent(&attack, block));
  EXPECT_TRUE(block);
  EXPECT_EQ(attack.Flags, 0x08u);
  auto received = service.Next(5000);
  ASSERT_TRUE(received);
  EXPECT_NE(received->bytes.find("<BlockingType>RM engine, id=4242</BlockingType>\r\n"),
            std::string::npos);

  LogEvent_ plain = attack;
  plain.Flags = 0;
  plain.Target = "/index.html";
  ASSERT_TRUE(processor.ProcessEvent(&plain, block));
  EXPECT_FALSE(block);
  EXPECT_EQ(plain.Flags, 0x30u);
  EXPECT_FALSE(service.Next(100));
}

}  // namespace
