// Field values as the system's code sees them: VARIANTs of the right type.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/safearray.h"
#include "platform/db/command.h"
#include "platform/db/db_errors.h"
#include "platform/db/db_variant.h"
#include "platform/db/recordset.h"
#include "platform/db/tests/db_fixture.h"

namespace qm::db::testing {
namespace {

// Runs on each backend of the suite, so a column must give the same VARIANT type whichever
// database answers.
class VariantFields : public BackendTest {};
QM_DB_BACKEND_SUITE(VariantFields);

// Callers read the union member that matches vt, so a wrong type would make them read the wrong
// bytes. That is why each type is checked along with its value.
TEST_P(VariantFields, ValuesComeBackWithTheirTypes) {
  RecordsetPtr count = m_conn.Execute("select count (*)  as Result  from [intrusion_log];");
  _variant_t result = count->GetCollect("Result");
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 5);

  RecordsetPtr rs = m_conn.Execute("select * from intrusion_log where EntryID = 1");
  _variant_t time = rs->GetCollect("Time");
  ASSERT_EQ(time.vt, VT_DATE);
  EXPECT_DOUBLE_EQ(time.date, ToOleDate(SqlDateTime{2026, 1, 15, 9, 0, 0}));
  // The lower-case name must find the column Target, since fields are looked up without regard to
  // case.
  _variant_t target = rs->GetCollect("target");
  ASSERT_EQ(target.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(target.bstrVal), "/a.asp");
  EXPECT_EQ(rs->GetCollect("ClientHost_Num").lVal, -1062731510);
  EXPECT_EQ(rs->GetCollect("Username").vt, VT_BSTR);  // empty text, not NULL

  RecordsetPtr element = m_conn.Execute("select * from Elements where ID = 11");
  EXPECT_EQ(element->GetCollect("FSNumVal").vt, VT_NULL);
  _variant_t bytes = element->GetCollect("FSByteArray");
  ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
  // Both bounds start at -1, so a failed bounds call cannot pass for the expected 0. The upper
  // bound is inclusive: 0 to 2 means three bytes.
  LONG lo = -1, hi = -1;
  SafeArrayGetLBound(bytes.parray, 1, &lo);
  SafeArrayGetUBound(bytes.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);

  // 5000000000 is above 2147483647, the largest 32-bit signed value, so it must come back as VT_I8
  // and not be cut to VT_I4.
  RecordsetPtr big = m_conn.Execute("select 5000000000 as Big, 1.5 as Half");
  EXPECT_EQ(big->GetCollect("Big").vt, VT_I8);
  EXPECT_EQ(big->GetCollect("Half").vt, VT_R8);
}

TEST_P(VariantFields, VariantWritesRoundTrip) {
  Recordset rs;
  rs.PutCursorLocation(adUseClient);
  rs.Open("select * from Elements where ID = 12", m_conn, adOpenKeyset, adLockOptimistic,
          adCmdText);
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 4);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  // The zero byte would end the data early if it were handled as a C string, and the bytes from
  // 0x80 up would change if they were treated as text.
  const std::uint8_t raw[4] = {0, 0x80, 0xFF, 7};
  std::memcpy(data, raw, 4);
  SafeArrayUnaccessData(sa);
  _variant_t array;
  // From here the variant owns the array: its destructor clears it, so destroying sa separately
  // would free it twice.
  array.vt = VT_ARRAY | VT_UI1;
  array.parray = sa;
  rs.PutCollect("FSByteArray", array);
  rs.PutCollect("FSNumVal", _variant_t(-1));
  rs.PutCollect("OrgStrVal", _variant_t("Grüße ' \"x\""));
  rs.Update();
  rs.Close();

  // A new statement reads the row back, so the values come from the database and not from the
  // recordset that wrote them.
  RecordsetPtr back =
      m_conn.Execute("select FSByteArray, FSNumVal, OrgStrVal from Elements where ID = 12");
  EXPECT_EQ(back->GetDbValue("FSByteArray").AsBinary(), DbBytes(raw, raw + 4));
  EXPECT_EQ(back->GetCollect("FSNumVal").lVal, -1);
  EXPECT_EQ(BstrToUtf8(back->GetCollect("OrgStrVal").bstrVal), "Grüße ' \"x\"");

  _variant_t unknown;
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = nullptr;
  EXPECT_THROW(FromVariant(unknown), _com_error);
  // With the type back at VT_EMPTY the destructor has no interface pointer to deal with.
  unknown.vt = VT_EMPTY;
}

// The apostrophes are passed as they are: a bound value is not part of the SQL text, so doubling
// them would store two.
TEST_P(VariantFields, CommandTakesVariants) {
  Command cmd;
  cmd.PutActiveConnection(m_conn);
  cmd.PutCommandText("UPDATE [Rules] SET [Rules] = ? WHERE [id] = 0");
  cmd.AppendParameter(
      cmd.CreateParameter("Rules", adLongVarWChar, adParamInput, 0, _variant_t("O'Brien's rules")));
  cmd.Execute(nullptr, adCmdText | adExecuteNoRecords);
  EXPECT_EQ(Query(m_conn, "SELECT [Rules] FROM [Rules] WHERE [id] = 0"),
            (Rows{{"O'Brien's rules"}}));
}

}  // namespace
}  // namespace qm::db::testing
