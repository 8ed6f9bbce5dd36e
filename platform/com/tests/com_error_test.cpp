#include "platform/com/com_error.h"

#include <gtest/gtest.h>

#include "platform/base/error_text.h"

namespace {

TEST(ComError, MessagesForLoggedCodes) {
  struct Case {
    HRESULT hr;
    const char* message;
  };
  const Case cases[] = {
      {E_FAIL, "Unspecified error"},
      {E_ACCESSDENIED, "Access is denied."},
      {E_INVALIDARG, "The parameter is incorrect."},
      {E_NOINTERFACE, "No such interface supported"},
      {E_NOTIMPL, "Not implemented"},
      {E_POINTER, "Invalid pointer"},
      {E_UNEXPECTED, "Catastrophic failure"},
      {E_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
      {DISP_E_OVERFLOW, "Out of present range."},
      {DISP_E_BADINDEX, "Invalid index."},
      {DISP_E_TYPEMISMATCH, "Type mismatch."},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {RPC_S_SERVER_UNAVAILABLE_HR, "The RPC server is unavailable."},
      {RPC_S_SERVER_TOO_BUSY_HR, "The RPC server is too busy to complete this operation."},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
      {HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT),
       "The service did not respond to the start or control request in a timely fashion."},
      {S_OK, "The operation completed successfully."},
      {S_FALSE, "Incorrect function."},
      {MakeHResult(0x80040E14u), "IDispatch error #3092"},
      {MakeHResult(0x80010105u), "Unknown error 0x80010105"},
      {MakeHResult(0x8007FFFFu), "Unknown error 0x8007FFFF"},
  };
  for (const auto& c : cases) {
    const _com_error e(c.hr);
    EXPECT_EQ(e.Error(), c.hr);
    EXPECT_STREQ(e.ErrorMessage(), c.message) << std::hex << c.hr;
    EXPECT_EQ(e.Description(), "");
  }
}

TEST(ComError, SystemTextKeepsItsLineEnd) {
  EXPECT_EQ(qm::SystemMessageText(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
  EXPECT_EQ(qm::SystemMessageText(static_cast<std::uint32_t>(E_ACCESSDENIED)),
            "Access is denied.\r\n");
  EXPECT_EQ(qm::SystemMessageText(0x12345678u), "");
}

TEST(ComError, ThrowingHelpers) {
  try {
    _com_issue_errorex(E_INVALIDARG, "bad name", "Registry");
    FAIL();
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_EQ(e.Description(), "bad name");
    EXPECT_EQ(e.Source(), "Registry");
  }
  EXPECT_THROW(_com_issue_error(E_FAIL), _com_error);
  EXPECT_NO_THROW(_com_util::CheckError(S_FALSE));
  EXPECT_THROW(_com_util::CheckError(DISP_E_BADINDEX), _com_error);
  EXPECT_EQ(_com_error::WCodeToHRESULT(3092), MakeHResult(0x80040E14u));
  EXPECT_EQ(_com_error(MakeHResult(0x80040E14u)).WCode(), 3092);
  EXPECT_EQ(_com_error(E_FAIL).WCode(), 0);
}

}  // namespace
