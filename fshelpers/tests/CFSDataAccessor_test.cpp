// The training-database reader against SQLite with the real schema: 42
// vectors of dimension 26 (MakeRecord), read in pages.
#include "fshelpers/CFSDataAccessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/rules/builtin_rules.h"
#include "fshelpers/CFSDbUpdater.h"
#include "fshelpers/tests/training_records.h"
#include "platform/com/bstr.h"

namespace {

using fshelpers_test::MakeRecord;
using fshelpers_test::Sql;

constexpr int kVectors = 42;
// Twelve integer elements give one component each, Parameters gives 13 and AdminConfig the last:
// 12 + 13 + 1 = 26.
constexpr int kDim = 26;

// Fills the table through the real writer, so the reader is tested against rows as they are stored
// in use. Vector i gets ID i + 1, since the table starts empty.
void StoreVectors(int count) {
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  ASSERT_EQ(updater->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  for (int i = 0; i < count; ++i) ASSERT_EQ(updater->AddEvent(MakeRecord(i).get()), S_OK);
}

CComPtr<CFSDataAccessor> OpenAccessor() {
  CComPtr<CFSDataAccessor> accessor = qm::MakeComObject<CFSDataAccessor>();
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(accessor->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  return accessor;
}

// The rows of a result as VARIANT copies.
std::vector<std::vector<_variant_t>> Rows(const VARIANT& result) {
  std::vector<std::vector<_variant_t>> rows;
  EXPECT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
  // Starting at -1 makes the loop run zero times for an empty array, whose upper bound is -1, and
  // also if the bound cannot be read.
  LONG upper = -1;
  SafeArrayGetUBound(result.parray, 1, &upper);
  for (LONG i = 0; i <= upper; ++i) {
    // A new variant on each pass receives the copy that SafeArrayGetElement makes and frees it
    // when the pass ends; the values kept in the list are copies of their own.
    _variant_t row;
    SafeArrayGetElement(result.parray, &i, &row);
    EXPECT_EQ(row.vt, VT_ARRAY | VT_VARIANT);
    LONG rowUpper = -1;
    SafeArrayGetUBound(row.parray, 1, &rowUpper);
    std::vector<_variant_t> values;
    for (LONG j = 0; j <= rowUpper; ++j) {
      _variant_t v;
      SafeArrayGetElement(row.parray, &j, &v);
      values.push_back(v);
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

std::vector<std::vector<_variant_t>> Read(CFSDataAccessor& accessor, int offset, int count,
                                          VARIANT_BOOL normalize, VARIANT_BOOL identity,
                                          const char* idCol, HRESULT* hr = nullptr) {
  _variant_t result;
  const HRESULT got =
      accessor.GetVectors(offset, count, normalize, identity, _bstr_t(idCol), &result);
  if (hr) *hr = got;
  EXPECT_EQ(got, S_OK);
  // A failed call leaves no array to unpack, so this returns before Rows looks into the variant.
  if (FAILED(got)) return {};
  return Rows(result);
}

TEST(CFSDataAccessor, CountsAndDimension) {
  StoreVectors(kVectors);
  auto accessor = OpenAccessor();
  std::int32_t total = 0;
  std::int32_t d = 0;
  EXPECT_EQ(accessor->get_TotalNumberOfVectors(&total), S_OK);
  EXPECT_EQ(accessor->get_Dimension(&d), S_OK);
  EXPECT_EQ(total, kVectors);
  EXPECT_EQ(d, kDim);
  // The connection can be set only once: a second attempt is refused, even with the same database.
  EXPECT_EQ(accessor->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)),
            HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
}

// Pages: (offset, count) -> rows returned and the vector the first one is.
TEST(CFSDataAccessor, PagesAreClamped) {
  StoreVectors(kVectors);
  auto accessor = OpenAccessor();
  struct Case {
    int offset, count, rows, first;
  };
  // A negative offset becomes 0, and one past the end becomes the last vector, so offsets 42 and
  // 500 both give vector 41. A negative count means all the rest. The count is cut to what
  // remains: from offset 5, 42 - 5 = 37 rows. A count of 0 gives no rows, so its first value of -1
  // is not compared.
  const Case cases[] = {{5, 100, 37, 5},  {-3, 10, 10, 0}, {0, -1, 42, 0},
                        {41, 5, 1, 41},   {42, 5, 1, 41},  {500, 100, 1, 41},
                        {10, 0, 0, -1}};
  for (const Case& c : cases) {
    auto rows = Read(*accessor, c.offset, c.count, VARIANT_FALSE, VARIANT_TRUE, "Class");
    ASSERT_EQ(static_cast<int>(rows.size()), c.rows) << c.offset << "," << c.count;
    if (c.rows == 0) continue;
    // Component 0 of vector i is i * 100, so it tells which vector a row came from: a page from
    // offset 5 starts with 500.
    EXPECT_EQ(static_cast<double>(rows[0][0]), c.first * 100.0) << c.offset;
    EXPECT_EQ(static_cast<int>(rows[0][kDim + 1]), c.first + 1);  // IDs start at 1
  }
}

TEST(CFSDataAccessor, RowLayoutByIdentityColumn) {
  StoreVectors(3);
  auto accessor = OpenAccessor();
  struct Case {
    const char* idCol;
    VARIANT_BOOL identity;
    VARTYPE atD, atD1;
    std::string textAtD;
  };
  // With "Class", in any case, the two places after the components hold the stored distance flag
  // and the vector's ID. Another element name puts that element's text in the first and leaves the
  // second empty. An unknown name is not an error: it falls back to the first element, hence the
  // same "v2_0" as for ClientHost.
  const Case cases[] = {
      {"class", VARIANT_TRUE, VT_I4, VT_I4, ""},
      {"CLIENTHOST", VARIANT_TRUE, VT_BSTR, VT_EMPTY, "v2_0"},
      {"NoSuchElement", VARIANT_TRUE, VT_BSTR, VT_EMPTY, "v2_0"},
      {"Username", VARIANT_TRUE, VT_BSTR, VT_EMPTY, "v2_1"},
      {"Class", 1, VT_EMPTY, VT_EMPTY, ""},  // true only at VARIANT_TRUE
      {"Class", VARIANT_FALSE, VT_EMPTY, VT_EMPTY, ""},
  };
  for (const Case& c : cases) {
    auto rows = Read(*accessor, 2, 1, VARIANT_FALSE, c.identity, c.idCol);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    // The width does not depend on the identity choice: unused places are left empty and not
    // dropped, so the two texts stay at D + 2 and D + 3.
    ASSERT_EQ(row.size(), static_cast<size_t>(kDim + 4)) << c.idCol;
    EXPECT_EQ(row[kDim].vt, c.atD) << c.idCol;
    EXPECT_EQ(row[kDim + 1].vt, c.atD1) << c.idCol;
    if (c.atD == VT_BSTR) {
      EXPECT_EQ(row[kDim].str(), c.textAtD);
    }
    if (c.atD == VT_I4) {
      EXPECT_EQ(static_cast<int>(row[kDim]), 0);  // Dist of vector 2
      EXPECT_EQ(static_cast<int>(row[kDim + 1]), 3);
    }
    EXPECT_EQ(row[kDim + 2].str(), "v2_11");
    // -
    EXPECT_EQ(row[kDim + 3].str(), "p2");
    // Elements in row order: 12 integers, then 13 bytes, then AdminConfig.
    EXPECT_EQ(static_cast<double>(row[11]), 211.0);
    // Byte j of vector 2 is 2 + j, so a shift by one place would show.
    for (int j = 0; j < 13; ++j) EXPECT_EQ(static_cast<double>(row[12 + j]), 2.0 + j);
    // AdminConfig is element 13 and so has the value 2 * 100 + 13, but it stands at component 25
    // because Parameters takes 13 places before it.
    EXPECT_EQ(static_cast<double>(row[25]), 213.0);
  }
}

TEST(CFSDataAccessor, IntegerComponentsAreUnsigned) {
  StoreVectors(1);
  // The database holds a signed number; the reader must take its 32 bits as unsigned, so -1 reads
  // as 2^32 - 1.
  Sql("update Elements set FSNumVal = -1 where OrgName = 'ClientHost'");
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 0, 1, VARIANT_FALSE, VARIANT_TRUE, "Class");
  EXPECT_EQ(static_cast<double>(rows[0][0]), 4294967295.0);
}

TEST(CFSDataAccessor, NormalisesEachPageByItsOwnMaxima) {
  StoreVectors(4);
  // Makes the largest value of this component 0, which must not be used as a divisor; the
  // component has to stay 0.
  Sql("update Elements set FSNumVal = 0 where OrgName = 'Machine'");  // component 3
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 1, 3, VARIANT_TRUE, VARIANT_TRUE, "Class");
  ASSERT_EQ(rows.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(static_cast<double>(rows[r][3]), 0.0);
    // The page holds vectors 1 to 3 with 100, 200 and 300 in component 0. Divided by the largest,
    // they become 1/3, 2/3 and 1.
    EXPECT_DOUBLE_EQ(static_cast<double>(rows[r][0]), (r + 1) * 100.0 / 300.0);
  }
  EXPECT_EQ(static_cast<int>(rows[2][kDim]), 1);  // identity untouched
}

TEST(CFSDataAccessor, IncompleteVectorReadsAsZeros) {
  StoreVectors(2);
  // One missing element row is enough to make the whole vector incomplete.
  Sql("delete from Elements where VectorID = 1 and OrgName = 'Machine'");
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 0, 2, VARIANT_FALSE, VARIANT_TRUE, "Class");
  ASSERT_EQ(rows.size(), 2u);
  // All components read as 0, not just the missing one. The row itself stays in the page, so the
  // vectors after it keep their places, as the next row shows.
  for (int j = 0; j < kDim; ++j) EXPECT_EQ(static_cast<double>(rows[0][j]), 0.0);
  EXPECT_EQ(rows[0][kDim + 2].str(), "");
  EXPECT_EQ(static_cast<double>(rows[1][0]), 100.0);
}

TEST(CFSDataAccessor, ExtraBytesNeverPassTheDimension) {
  StoreVectors(2);
  // Vector 2 claims 13 bytes more than the dimension leaves room for.
  Sql("update Elements set FSByteArray = x'" + std::string(52, '7') +
      "' where VectorID = 2 and OrgName = 'Parameters'");
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 1, 1, VARIANT_FALSE, VARIANT_TRUE, "Class");
  ASSERT_EQ(rows[0].size(), static_cast<size_t>(kDim + 4));
  // The 52 hex digits are 26 bytes, which from component 12 would run to 37. They are cut at the
  // last component, 25, which now holds 0x77 instead of AdminConfig's 113.
  EXPECT_EQ(static_cast<double>(rows[0][kDim - 1]), 0x77);
  // The places after the components are still intact, so no byte was written over the identity or
  // the texts.
  EXPECT_EQ(rows[0][kDim].vt, VT_I4);
  EXPECT_EQ(rows[0][kDim + 3].str(), "p1");
}

TEST(CFSDataAccessor, UnknownElementTypeFailsTheCall) {
  StoreVectors(1);
  Sql("update Elements set FSType = 'Float' where OrgName = 'Target'");
  auto accessor = OpenAccessor();
  _variant_t result;
  // Called directly, since Read expects success. The result must stay empty: no half-filled array
  // comes with the error.
  EXPECT_EQ(accessor->GetVectors(0, 1, VARIANT_FALSE, VARIANT_TRUE, _bstr_t("Class"), &result),
            E_UNEXPECTED);
  EXPECT_EQ(result.vt, VT_EMPTY);
}

// No rows is a success with an array of zero elements, not an empty variant; Rows checks the type.
TEST(CFSDataAccessor, EmptyTableGivesAnEmptyArray) {
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 0, 100, VARIANT_FALSE, VARIANT_TRUE, "Class");
  EXPECT_TRUE(rows.empty());
}

// A request stored for training reads back as the vector the mapper makes of
// it live: every component in its place, the header's included, so the
// matrix method finds the request at distance 0 from its own stored row.
TEST(CFSDataAccessor, StoredRequestReadsBackAsItsLiveVector) {
  std::u16string rules = builtin_rules::Document();
  // The same mapper makes the live vector and feeds the generator below, so both sides follow the
  // same rules.
  EventMapper::CEventMapper mapper(false, nullptr, &rules);
  EventMapper::LogEvent_ event;
  event.ClientHost = "127.0.0.1";
  event.ServerIP = "127.0.0.1";
  event.Operation = "GET";
  event.Target = "/shop/item.php";
  event.Parameters = "id=7&colour=blue";
  event.Header = "Host: shop.test\r\nUser-Agent: probe\r\nCookie: session=secret\r\n";
  event.ServiceStatus = 200;
  event.BytesSent = 5120;
  event.AdminConfig = 1;
  bool excluded = false;
  std::unique_ptr<EventMapper::MappedEvent> mapped(mapper.MapLogEvent(&event, excluded));
  ASSERT_TRUE(mapped);
  const int d = mapped->Dimension;
  double header[128];
  // The return value is the number of components the element takes, one for the header.
  ASSERT_EQ(mapper.GetMappedEventData(mapped.get(), u"Header", header), 1);
  ASSERT_NE(header[0], 0.0);  // else the header's place would prove nothing

  auto record = std::make_unique<POST_EVENT>();
  std::memset(record.get(), 0, sizeof(POST_EVENT));
  CPostEventGenerater(&mapper, "").GeneratePostEvent(mapped.get(), &event, record.get());
  CComPtr<CFSDbUpdater> updater = qm::MakeComObject<CFSDbUpdater>();
  ASSERT_EQ(updater->put_DbConnection(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  ASSERT_EQ(updater->AddEvent(record.get()), S_OK);
  // The service's start (its repair of the database) keeps the row.
  ASSERT_EQ(updater->CreateDb(_bstr_t(fshelpers_test::kTrainDb)), S_OK);
  // The header's text is never kept: it carries cookies and credentials.
  EXPECT_EQ(Sql("select OrgStrVal from Elements where OrgName = 'Header'")->GetCollect("OrgStrVal")
                .str(),
            "");

  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 0, 1, VARIANT_FALSE, VARIANT_TRUE, "Class");
  ASSERT_EQ(rows.size(), 1u);
  // The width follows the mapper's own dimension and not kDim, since this vector includes the
  // header.
  ASSERT_EQ(rows[0].size(), static_cast<size_t>(d + 4));
  double distance = 0;
  for (int j = 0; j < d; ++j) {
    const double stored = static_cast<double>(rows[0][j]);
    // Exact equality is intended. The writer cuts components to whole numbers, so this holds only
    // if the mapper's values are whole and in range; any loss on the way would move the request
    // away from its own row.
    EXPECT_EQ(stored, mapped->Values[j]) << "component " << j;
    // Sums the squared differences, which is 0 only if every component matches.
    distance += (stored - mapped->Values[j]) * (stored - mapped->Values[j]);
  }
  EXPECT_EQ(distance, 0.0);
}

// Rows stored before the header was kept (fourteen elements) still load, with
// every element in the mapper's place: AdminConfig last, the header's place
// (what the vector's dimension leaves for it) at 0.
TEST(CFSDataAccessor, FourteenElementRowsKeepTheMappersPlaces) {
  StoreVectors(2);
  // The second vector now claims 27 components while its elements fill only 26, so one place is
  // left over for the header.
  Sql("update Vectors set FSDim = " + std::to_string(kDim + 1) + " where ID = 2");
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 0, 2, VARIANT_FALSE, VARIANT_TRUE, "Class");
  ASSERT_EQ(rows.size(), 2u);
  // The whole page takes the larger dimension, 27, so the first vector's row is widened too.
  ASSERT_EQ(rows[1].size(), static_cast<size_t>(kDim + 1 + 4));
  for (int j = 0; j < 13; ++j) EXPECT_EQ(static_cast<double>(rows[1][12 + j]), 1.0 + j);
  EXPECT_EQ(static_cast<double>(rows[1][kDim - 1]), 0.0);  // the header's place
  // The value is 1 * 100 + 13. It moved from place 25 to 26 to make room for the header's place
  // before it.
  EXPECT_EQ(static_cast<double>(rows[1][kDim]), 113.0);    // AdminConfig
  // A vector whose elements fill its dimension has no room for a header.
  EXPECT_EQ(static_cast<double>(rows[0][kDim - 1]), 13.0);
  // The first vector keeps AdminConfig at 25, and the added place at the end is filled with 0.
  EXPECT_EQ(static_cast<double>(rows[0][kDim]), 0.0);
}

// Stored rows in another order than the mapper's still land in its places.
TEST(CFSDataAccessor, ElementsArePlacedByNameNotByRowOrder) {
  StoreVectors(1);
  // The Target row becomes the last row of the vector.
  Sql("insert into Elements (VectorID, OrgName, FSName, FSDim, OrgStrVal, FSType, FSNumVal) "
      "select VectorID, OrgName, FSName, FSDim, OrgStrVal, FSType, FSNumVal from Elements "
      "where OrgName = 'Target'");
  // The insert above gave the copy a higher ID. Removing the lowest leaves a single Target row,
  // now behind all the others.
  Sql("delete from Elements where ID = (select min(ID) from Elements where OrgName = 'Target')");
  auto accessor = OpenAccessor();
  auto rows = Read(*accessor, 0, 1, VARIANT_FALSE, VARIANT_TRUE, "Class");
  ASSERT_EQ(rows.size(), 1u);
  // Placed by row order, component 11 would hold the first byte of Parameters, which is 0, and
  // Target would come last.
  EXPECT_EQ(static_cast<double>(rows[0][11]), 11.0);  // Target
  EXPECT_EQ(static_cast<double>(rows[0][12]), 0.0);   // first byte of Parameters
  EXPECT_EQ(static_cast<double>(rows[0][25]), 13.0);  // AdminConfig
  EXPECT_EQ(rows[0][kDim + 2].str(), "v0_11");
}

TEST(CFSDataAccessor, WithoutConnection) {
  CComPtr<CFSDataAccessor> accessor = qm::MakeComObject<CFSDataAccessor>();
  _variant_t result;
  std::int32_t n = 0;
  // A missing connection is reported at the read, with an error and not an empty result.
  EXPECT_EQ(accessor->GetVectors(0, 1, 0, 0, nullptr, &result), E_UNEXPECTED);
  // The out pointer is checked before the connection: both are missing here, and E_POINTER is what
  // comes back.
  EXPECT_EQ(accessor->GetVectors(0, 1, 0, 0, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(accessor->get_Dimension(&n), E_UNEXPECTED);
  EXPECT_EQ(accessor->get_TotalNumberOfVectors(nullptr), E_POINTER);
}

}  // namespace
