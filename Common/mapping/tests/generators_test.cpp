// The intrusion-event text and the training record, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/CLogEventGenerater.h"
#include "Common/mapping/CPostEventGenerater.h"
#include "Common/mapping/tests/mapper_fixture.h"
#include "platform/base/date_time.h"
#include "platform/com/com_error.h"

namespace {

using EventMapper::CEventMapper;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

// Builds the date value that event times use: whole days, with the time of day as the fraction. A
// failed conversion is recorded by EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function
// that returns a value.
double Date(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  double out = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &out));
  return out;
}

// Turns a thrown _com_error into its code for comparison; S_OK means that nothing was thrown.
// Other exception types pass through and fail the test.
HRESULT ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

TEST(BlockingType, FlagsChooseTextAndCode) {
  MappedEvent mapped(41);
  mapped.RuleElement = "target";
  mapped.RuleText = "'cmd.exe'";
  mapped.MatchedVectorId = 1234;
  struct Case {
    std::uint32_t flags;
    bool withMapped;
    const char* text;
    int code;
  };
  // The combined flags fix the order of precedence. 0x18 and 0x21 show the high bits winning over
  // the low ones; among the low bits the lowest one set decides, so 0x03 gives code 3 from 0x01,
  // 0x06 gives 2 from 0x02, and 0x0C gives 4 from 0x04. 0x08 needs the mapped event for its id and
  // falls back to the unknown type without one.
  const Case cases[] = {
      {0x00, true, "Unknown type", 0},
      {0x10, true, "No Rule Applied", 1},
      {0x30, true, "No Rule Applied, Allow Event", 6},
      {0x21, true, "Allow Event", 6},
      {0x03, true, "Target Url", 3},
      {0x06, true, "Blocked IPs", 2},
      {0x04, true, "Predefined rules, target ('cmd.exe')", 4},
      {0x0C, true, "Predefined rules, target ('cmd.exe')", 4},
      {0x08, true, "RM engine, id=1234", 5},
      {0x08, false, "Unknown type", 0},
      {0x18, false, "No Rule Applied", 1},
  };
  for (const Case& c : cases) {
    LogEvent_ e;
    e.Flags = c.flags;
    int code = -1;
    EXPECT_EQ(CLogEventGenerater::GetBlockingType(&e, c.withMapped ? &mapped : nullptr, &code),
              c.text)
        << c.flags;
    EXPECT_EQ(code, c.code) << c.flags;
  }
  LogEvent_ e;
  EXPECT_EQ(CLogEventGenerater::GetBlockingType(&e, nullptr, nullptr), "Unknown type");
}

// A filled event that tests adapt before use. Target and the two parameter texts contain markup
// characters to exercise escaping, and the %26 in QueryString shows that the text is written
// undecoded. Flags keep their default of 0, so a test picks its own blocking type.
LogEvent_ SampleEvent() {
  LogEvent_ e;
  e.ClientHost = "10.0.0.5";
  e.Username = "jo";
  e.ServerIP = "10.0.0.1";
  e.Operation = "GET";
  e.Target = "/a&b/<x>.asp";
  e.Parameters = "a<b&c";
  e.QueryString = "x=a<b&y=c%26d";
  e.ServiceStatus = 200;
  e.Win32Status = 0;
  e.BytesSent = 512;
  e.BytesRecvd = 0xFFFFFFFFu;  // written as a signed value
  e.ProcessingTime = 15;
  e.Time = Date(2009, 3, 5, 14, 7, 9);
  e.EventFrom = 2;
  e.SecurityMode = 5;
  e.ServerName = "www.example.test";
  return e;
}

TEST(IntrusionEventText, GoldenText) {
  LogEvent_ e = SampleEvent();
  // Flag 0x01 makes the event's own rule settings count. They differ from the mapped event's, so
  // yes, yes and 24 in the output can only have come from the event.
  e.Flags = 0x01;
  e.RuleNotify = 1;
  e.RuleAutoBlockIp = 1;
  e.RuleReleaseHours = "24";
  MappedEvent mapped(41);
  mapped.Notify = 0;
  mapped.AutoBlockIp = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // g++ 12 at -O3: false overlap in string assignment
  mapped.ReleaseHours = "1";
#pragma GCC diagnostic pop
  // Text already in the string must survive, because the entry is appended to it.
  std::string text = "prefix|";
  ASSERT_TRUE(CLogEventGenerater::GenerateLogEntry(&mapped, &e, text));
  const char* expected =
      "prefix|<INTRUSION_EVENT>\r\n"
      "<ClientHost>10.0.0.5</ClientHost>\r\n"
      "<Username>jo</Username>\r\n"
      "<ServerIP>10.0.0.1</ServerIP>\r\n"
      "<Operation>GET</Operation>\r\n"
      "<Target>/a&amp;b/&lt;x&gt;.asp</Target>\r\n"
      "<Parameters>a&lt;b&amp;c</Parameters>\r\n"
      "<ServiceStatus>200</ServiceStatus>\r\n"
      "<Win32Status>0</Win32Status>\r\n"
      "<BytesSent>512</BytesSent>\r\n"
      "<BytesRecvd>-1</BytesRecvd>\r\n"
      "<ProcessingTime>15</ProcessingTime>\r\n"
      "<Time>03/05/2009 14:07:09</Time>\r\n"
      "<BlockingType>Target Url</BlockingType>\r\n"
      "<BlockingTypeDW>3</BlockingTypeDW>\r\n"
      "<Class>1</Class>\r\n"
      "<notify>yes</notify>\r\n"
      "<auto_block_ip>yes</auto_block_ip>\r\n"
      "<release_hours>24</release_hours>\r\n"
      "<EventFrom>2</EventFrom>\r\n"
      "<SecurityMode>5</SecurityMode>\r\n"
      "<ServerName>www.example.test</ServerName>\r\n"
      "<QueryString>x=a&lt;b&amp;y=c%26d</QueryString>\r\n"
      "</INTRUSION_EVENT>\r\n";
  EXPECT_EQ(text, expected);
}

// Picks one line of a generated text by its tag.
std::string Line(const std::string& text, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const auto at = text.find(open);
  if (at == std::string::npos) return "<missing>";
  const auto end = text.find("</" + tag + ">", at);
  // For the tag Class at position 0 with the value 1, the opening tag takes 7 characters and the
  // closing tag starts at 8, so 8 - 0 - 7 = 1 character is taken from position 7.
  return text.substr(at + open.size(), end - at - open.size());
}

TEST(IntrusionEventText, ActionSettingsClassAndHiddenParameters) {
  struct Case {
    std::uint32_t flags;
    bool https;
    const char* notify;
    const char* autoBlock;
    const char* hours;
    const char* cls;
    const char* params;  // the query string is hidden alike
  };
  // The mapped event says notify yes, auto-block yes, 48 hours; the event's
  // own rule settings say notify no (0), auto-block no, "2".
  const Case cases[] = {
      {0x00, false, "yes", "yes", "48", "1", "a=1"},  // unknown type: from the rules
      {0x02, false, "no", "yes", "48", "1", "a=1"},   // blocked address: notify only
      {0x01, false, "no", "no", "2", "1", "a=1"},     // target URL: all three
      {0x10, false, "yes", "yes", "48", "0", "a=1"},  // no rule applied
      {0x24, false, "yes", "yes", "48", "0", "a=1"},  // allow event
      {0x04, true, "yes", "yes", "48", "1", "***&lt;hidden data&gt;***"},
  };
  for (const Case& c : cases) {
    LogEvent_ e = SampleEvent();
    e.Parameters = "a=1";
    e.QueryString = "a=1";
    e.Flags = c.flags;
    e.Https = c.https;
    e.HttpsPci = true;
    e.RuleNotify = 0;
    e.RuleAutoBlockIp = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // g++ 12 at -O3: false overlap in string assignment
    e.RuleReleaseHours = "2";
#pragma GCC diagnostic pop
    e.Time = Date(2009, 3, 5, 9, 5, 0);
    MappedEvent mapped(41);
    mapped.Notify = 1;
    mapped.AutoBlockIp = 1;
    mapped.ReleaseHours = "48";
    std::string text;
    CLogEventGenerater::GenerateLogEntry(&mapped, &e, text);
    EXPECT_EQ(Line(text, "notify"), c.notify) << c.flags;
    EXPECT_EQ(Line(text, "auto_block_ip"), c.autoBlock) << c.flags;
    EXPECT_EQ(Line(text, "release_hours"), c.hours) << c.flags;
    EXPECT_EQ(Line(text, "Class"), c.cls) << c.flags;
    EXPECT_EQ(Line(text, "Parameters"), c.params) << c.flags;
    EXPECT_EQ(Line(text, "QueryString"), c.params) << c.flags;
    // The hour has no leading zero, unlike the month, day, minute and second.
    EXPECT_EQ(Line(text, "Time"), "03/05/2009 9:05:00");
    int lines = 0;
    // The position moves past both characters of a line end before the next search. The 24 lines
    // are 22 elements plus the opening and closing tags, whatever the flags are.
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, 24);
  }
  LogEvent_ e;
  MappedEvent mapped(41);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { CLogEventGenerater::GenerateLogEntry(nullptr, &e, text); }), E_POINTER);
  EXPECT_EQ(ErrorOf([&] { CLogEventGenerater::GenerateLogEntry(&mapped, nullptr, text); }),
            E_POINTER);
  EXPECT_TRUE(text.empty());
}

// ---- training record

class TrainingRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = mapper_test::Rules();
    mapper_ = std::make_unique<CEventMapper>(false, "", &text_);
  }
  // Declared before mapper_, so it is destroyed after it and the pointer given to the mapper stays
  // valid for the mapper's whole life.
  std::u16string text_;
  std::unique_ptr<CEventMapper> mapper_;
};

// Writes one element of the expected record by hand.
void PutElement(std::vector<unsigned char>& bytes, int slot, const char* name,
                const std::string& value, const std::vector<double>& values) {
  // The elements follow a 538-byte head, each 1319 bytes long, so slot 1 starts at 1857 and 15
  // slots end at 20323, the size of the expected record. Inside a slot, 295 bytes of name, text,
  // type and count come before room for 128 doubles: 295 + 1024 = 1319.
  unsigned char* e = bytes.data() + 538 + slot * 1319;
  std::memcpy(e, name, std::strlen(name));
  // At most 254 bytes go to offsets 32 to 285, so byte 286 stays zero and ends the text even when
  // it is cut.
  std::memcpy(e + 32, value.data(), std::min<std::size_t>(value.size(), 254));
  const std::int32_t type = values.size() < 2 ? 3 : 8192;
  const std::int32_t dim = static_cast<std::int32_t>(values.size());
  std::memcpy(e + 287, &type, 4);
  std::memcpy(e + 291, &dim, 4);
  std::memcpy(e + 295, values.data(), values.size() * sizeof(double));
}

// Records made one after another, at the same time or another: each carries
// its own event's time, and an event whose time has no date none.
TEST(IntrusionEventText, EachRecordCarriesItsOwnTime) {
  const struct {
    double time;
    const char* text;
  } cases[] = {
      {Date(2009, 3, 5, 14, 7, 9), "03/05/2009 14:07:09"},
      {Date(2009, 3, 5, 14, 7, 9), "03/05/2009 14:07:09"},
      {Date(2009, 3, 5, 14, 7, 10), "03/05/2009 14:07:10"},
      {1e12, ""},
      {Date(2009, 3, 5, 14, 7, 10), "03/05/2009 14:07:10"},
      {Date(2031, 12, 31, 23, 59, 59), "12/31/2031 23:59:59"},
      {Date(2009, 3, 5, 14, 7, 9), "03/05/2009 14:07:09"},
  };
  for (const auto& c : cases) {
    LogEvent_ e;
    e.Time = c.time;
    MappedEvent mapped(41);
    std::string text;
    CLogEventGenerater::GenerateLogEntry(&mapped, &e, text);
    // For 1e12 the tag must be present but empty, since Line reports an absent tag differently.
    EXPECT_EQ(Line(text, "Time"), c.text) << c.time;
  }
}

TEST_F(TrainingRecord, ByteExactWithLongHostAndTarget) {
  LogEvent_ e = SampleEvent();
  // Target and ServerName are 300 characters each, and the type below 400, all beyond the 254 that
  // their fields keep.
  e.Target = "/" + std::string(299, 't');
  e.ServerName = std::string(300, 'h');  // the client's Host header
  e.Parameters = "q=1";
  e.Https = true;
  e.HttpsPci = true;
  e.SecurityMode = 3;
  e.EventFrom = 3;
  e.AdminConfig = 0;
  bool excluded = false;
  std::unique_ptr<MappedEvent> mapped(mapper_->MapLogEvent(&e, excluded));
  ASSERT_TRUE(mapped);
  mapped->Class = 1;
  const std::string type(400, 'y');

  auto record = std::make_unique<POST_EVENT>();
  // The comparison covers padding and unused room too, so bytes the generator does not write must
  // start at zero, as they do in the expected record.
  std::memset(record.get(), 0, sizeof(POST_EVENT));
  CPostEventGenerater generator(mapper_.get(), type.c_str());
  ASSERT_TRUE(generator.GeneratePostEvent(mapped.get(), &e, record.get()));

  std::vector<unsigned char> expected(20323, 0);
  // These five numbers fill offsets 8 to 27, after the 8-byte time. The 1 matches the Class set
  // above, 15 the number of elements, and the two 3s SecurityMode and EventFrom.
  const std::int32_t header[5] = {1, 41, 15, 3, 3};
  std::memcpy(expected.data(), &e.Time, 8);
  std::memcpy(expected.data() + 8, header, sizeof(header));
  // Two cut texts of 254 bytes, followed by zeros at 282 and 537, fill the head up to 538.
  std::memset(expected.data() + 28, 'y', 254);
  std::memset(expected.data() + 283, 'h', 254);
  // Asks the mapper for an element's values, so the numbers are not written out by hand, only
  // their place in the record. The buffer holds 128, the room in a slot, and is cut to the count
  // returned.
  auto values = [&](const char16_t* name) {
    std::vector<double> v(128);
    v.resize(static_cast<std::size_t>(mapper_->GetMappedEventData(mapped.get(), name, v.data())));
    return v;
  };
  PutElement(expected, 0, "ClientHost", "10.0.0.5", values(u"ClientHost"));
  PutElement(expected, 1, "Username", "jo", values(u"Username"));
  PutElement(expected, 2, "Service", "", values(u"Service"));
  PutElement(expected, 3, "Machine", "", values(u"Machine"));
  PutElement(expected, 4, "ServerIP", "10.0.0.1", values(u"ServerIP"));
  PutElement(expected, 5, "ProcessingTime", "15", values(u"ProcessingTime"));
  PutElement(expected, 6, "BytesRecvd", "-1", values(u"BytesRecvd"));
  PutElement(expected, 7, "BytesSent", "512", values(u"BytesSent"));
  PutElement(expected, 8, "ServiceStatus", "200", values(u"ServiceStatus"));
  PutElement(expected, 9, "Win32Status", "0", values(u"Win32Status"));
  PutElement(expected, 10, "Operation", "GET", values(u"Operation"));
  PutElement(expected, 11, "Target", e.Target, values(u"Target"));
  // The hiding text stands unescaped here, unlike in the intrusion-event text.
  PutElement(expected, 12, "Parameters", "***<hidden data>***", values(u"Parameters"));
  PutElement(expected, 13, "AdminConfig", "0", values(u"AdminConfig"));
  // The header's values without its text.
  PutElement(expected, 14, "Header", "", values(u"Header"));
  EXPECT_EQ(values(u"Header").size(), 1u);
  // Several values give type 8192 and a count of 27; the single value of Target gives type 3.
  EXPECT_EQ(values(u"Operation").size(), 27u);
  EXPECT_EQ(values(u"Target").size(), 1u);

  const auto* bytes = reinterpret_cast<const unsigned char*>(record.get());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first difference. From offset 538 on, (offset - 538) / 1319 gives the slot:
    // 1857 is the first byte of slot 1, Username.
    ASSERT_EQ(bytes[i], expected[i]) << "first difference at offset " << i;
  }
}

TEST_F(TrainingRecord, RefusesWhatItCannotFill) {
  LogEvent_ e = SampleEvent();
  MappedEvent mapped(41);
  POST_EVENT record{};
  CPostEventGenerater generator(mapper_.get(), "t");
  ELEMENT element{};
  EXPECT_EQ(ErrorOf([&] { generator.AddElement(&element, u"NoSuchElement", "v", &mapped); }),
            E_UNEXPECTED);
  EXPECT_EQ(ErrorOf([&] { generator.GeneratePostEvent(nullptr, &e, &record); }), E_POINTER);
  EXPECT_EQ(ErrorOf([&] { generator.GeneratePostEvent(&mapped, &e, nullptr); }), E_POINTER);
  // Construction without a mapper succeeds; the error comes when an element is added, even for a
  // name that the rules know.
  CPostEventGenerater noMapper(nullptr, "t");
  EXPECT_EQ(ErrorOf([&] { noMapper.AddElement(&element, u"Target", "v", &mapped); }), E_UNEXPECTED);
}

}  // namespace
