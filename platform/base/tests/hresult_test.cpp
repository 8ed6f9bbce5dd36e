#include "platform/base/hresult.h"

#include <gtest/gtest.h>

#include <thread>

TEST(HResult, FromWin32) {
  struct Case {
    DWORD code;
    HRESULT hr;
  };
  const Case cases[] = {
      {ERROR_SUCCESS, S_OK},
      {ERROR_FILE_NOT_FOUND, MakeHResult(0x80070002u)},
      {ERROR_ACCESS_DENIED, E_ACCESSDENIED},
      {ERROR_SERVICE_REQUEST_TIMEOUT, MakeHResult(0x8007041Du)},
      {RPC_S_SERVER_UNAVAILABLE, RPC_S_SERVER_UNAVAILABLE_HR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HRESULT_FROM_WIN32(c.code), c.hr) << c.code;
    EXPECT_EQ(HRESULT_CODE(c.hr), c.code);
  }
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(HResult, LastErrorIsPerThread) {
  SetLastError(ERROR_MORE_DATA);
  DWORD seen = 12345;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}
