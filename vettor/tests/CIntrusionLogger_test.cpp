/*
 * Runs CIntrusionLogger against an in-memory fake of the admin server and checks what each call
 * returns, sends and logs. The fixture's FakeServerState links the two sides: the fake activation
 * records activations and calls in it, and the tests write results into it for the fake to give
 * back. A logger gets its server object from Init or InitLocally, LogIntrusion then sends on that
 * object, and after Release it fails with E_POINTER as it did before Init.
 */
#include "vettor/CIntrusionLogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "Common/foundation/util.h"

namespace {

using admin_test::FakeServerState;
using admin_test::LogText;

class IntrusionLoggerClient : public admin_test::LoggedTest {
 protected:
  // Declared in this order because activation is built from state; the logger, declared last, is
  // destroyed first, while the fake is still in place.
  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  CIntrusionLogger logger;
};

TEST_F(IntrusionLoggerClient, SendingBeforeInitIsEPointer) {
  EXPECT_EQ(logger.LogIntrusion("<INTRUSION_EVENT/>"), E_POINTER);
  EXPECT_NE(LogText().find("CIntrusionLogger::LogIntrusion error = 0x80004003 "), std::string::npos);
  EXPECT_TRUE(state->calls.empty());
  EXPECT_TRUE(state->activations.empty());
}

TEST_F(IntrusionLoggerClient, LocallyAddressedByNetBiosNameSendsTheDnsHostName) {
  ASSERT_EQ(logger.InitLocally(), S_OK);
  ASSERT_EQ(state->activations.size(), 1u);
  EXPECT_EQ(state->activations[0].machine, getComputerName().str());
  EXPECT_FALSE(state->activations[0].identity);
  EXPECT_EQ(logger.LogIntrusion("<INTRUSION_EVENT><Target>/a&b</Target></INTRUSION_EVENT>"), S_OK);
  ASSERT_EQ(state->calls.size(), 1u);
  EXPECT_EQ(state->calls[0].name, "LogIntrusion");
  EXPECT_EQ(state->calls[0].sent[0].str(), getHostName().str());
  EXPECT_EQ(state->calls[0].sent[1].str(), "<INTRUSION_EVENT><Target>/a&b</Target></INTRUSION_EVENT>");
}

TEST_F(IntrusionLoggerClient, AnUnreachableMachineIsAnsweredAndWhatWasHeldStays) {
  ASSERT_EQ(logger.Init("mgmt"), S_OK);
  EXPECT_EQ(state->activations[0].machine, "mgmt");
  // Set after the first Init, so the fake refuses just the later activations.
  state->activationResult = RPC_S_SERVER_UNAVAILABLE_HR;
  EXPECT_EQ(logger.Init("gone"), RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_NE(LogText().find("InitInrusionLogger error = 0x800706ba "), std::string::npos);
  EXPECT_NE(LogText().find(")"), std::string::npos);
  EXPECT_EQ(logger.InitLocally(), RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_NE(LogText().find("InitInrusionLogger locally error = 0x800706ba "), std::string::npos);
  EXPECT_EQ(logger.LogIntrusion("x"), S_OK);  // still on the first object
  EXPECT_EQ(state->calls.back().object, 1);
}

TEST_F(IntrusionLoggerClient, AFailedWriteIsPassedOnAndNotRetried) {
  ASSERT_EQ(logger.Init("mgmt"), S_OK);
  state->Script("LogIntrusion", E_FAIL);
  EXPECT_EQ(logger.LogIntrusion("x"), E_FAIL);
  state->Script("LogIntrusion", RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_EQ(logger.LogIntrusion("y"), RPC_S_SERVER_UNAVAILABLE_HR);
  // Two failures leave two calls and one activation: even an unavailable server makes the logger
  // neither resend nor reconnect.
  EXPECT_EQ(state->calls.size(), 2u);
  EXPECT_EQ(state->activations.size(), 1u);
  EXPECT_EQ(admin_test::CountOf(LogText(), "CIntrusionLogger::LogIntrusion error = "), 2);
  logger.Release();
  EXPECT_EQ(logger.LogIntrusion("z"), E_POINTER);
}

}  // namespace
