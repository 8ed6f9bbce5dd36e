#include "Common/foundation/check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

HRESULT viaCheckError(bool ok, HRESULT hr) {
  check_error(ok, hr);
  return S_OK;
}
HRESULT viaCheckHR(HRESULT hr) {
  checkHR_error(hr);
  return S_OK;
}
HRESULT viaCheckSrv(HRESULT hr) {
  RM_CHECKSRV_NULL_error(hr);
  return S_OK;
}
HRESULT viaCheckNE(bool ok, HRESULT hr) {
  check_NE_error(ok, hr);
  return S_OK;
}
HRESULT viaCheckHRNE(HRESULT hr) {
  checkHR_NE_error(hr);
  return S_FALSE;
}

std::string lastLogLine() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

class CheckMacros : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(g_Logger.open("check.log", "Check", nullptr), S_OK); }
  void TearDown() override { g_Logger.close(); }
};

TEST_F(CheckMacros, WriteTheirLineThenRaiseOrReturn) {
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    bool raises;
    HRESULT hr;
    const char* text;
  } cases[] = {
      {"check_error", [] { return viaCheckError(false, E_POINTER); }, true, E_POINTER,
       "check_error: throw com_error hr=0x80004003, file "},
      {"checkHR_error", [] { return viaCheckHR(E_FAIL); }, true, E_FAIL,
       "checkHR_error: throw com_error hr=0x80004005, file "},
      {"RM_CHECKSRV_NULL_error", [] { return viaCheckSrv(RPC_S_SERVER_UNAVAILABLE_HR); }, true,
       RPC_S_SERVER_UNAVAILABLE_HR, "RM_CHECKSRV_NULL_error: throw com_error hr=0x800706ba, file "},
      {"check_NE_error", [] { return viaCheckNE(false, E_UNEXPECTED); }, false, E_UNEXPECTED,
       "check_NE_error: return hr=0x8000ffff, file "},
      {"checkHR_NE_error", [] { return viaCheckHRNE(E_OUTOFMEMORY); }, false, E_OUTOFMEMORY,
       "checkHR_NE_error: return hr=0x8007000e, file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raises) {
      try {
        c.call();
        ADD_FAILURE() << "no exception";
      } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), c.hr);
      }
    } else {
      EXPECT_EQ(c.call(), c.hr);
    }
    const std::string line = lastLogLine();
    const std::size_t at = line.find(c.text);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_NE(line.find("check_test.cpp, line "), std::string::npos) << line;
    EXPECT_NE(line.find(", func HRESULT {anonymous}::via"), std::string::npos) << line;
  }
}

TEST_F(CheckMacros, PassingChecksWriteNothing) {
  const std::string before = lastLogLine();
  EXPECT_EQ(viaCheckError(true, E_FAIL), S_OK);
  EXPECT_EQ(viaCheckHR(S_FALSE), S_OK);
  EXPECT_EQ(viaCheckSrv(S_OK), S_OK);
  EXPECT_EQ(viaCheckNE(true, E_FAIL), S_OK);
  EXPECT_EQ(viaCheckHRNE(S_OK), S_FALSE);
  EXPECT_EQ(lastLogLine(), before);
}

}  // namespace
