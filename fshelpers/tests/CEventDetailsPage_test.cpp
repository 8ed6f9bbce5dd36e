// The event-details page's presenter with scripted resolver and adder.
#include "fshelpers/CEventDetailsPage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace {

using fshelpers::CEventDetailsPage;

// A resolver that answers fixed texts and keeps what is copied.
class StubResolver final : public qm::ComObject<IResolver> {
 public:
  // The dispatch methods are refused because the page is handed the interface itself; a call by
  // name would fail here.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // On success the caller owns the new string and must free it. On failure the out parameter is
  // left untouched.
  HRESULT ResolveDNS(BSTR, BSTR* out) override {
    if (failLookups) return E_FAIL;
    *out = qm::AllocBstr(std::string("host.example"));
    return S_OK;
  }
  // The answer holds "]]>" and a tag on purpose: copied raw into a CDATA section, it would end the
  // section early.
  HRESULT ResolveWhoIs(BSTR, BSTR* out) override {
    if (failLookups) return E_FAIL;
    *out = qm::AllocBstr(std::string("netname: EX ]]> <x>\n"));
    return S_OK;
  }
  // Keeps the text as UTF-8 instead of touching a real clipboard, so a test can compare it whole.
  HRESULT Put2Clipboard(BSTR text) override {
    copied = qm::BstrToUtf8(text);
    return S_OK;
  }
  bool failLookups = false;
  std::string copied;
};

class StubAdder final : public qm::ComObject<IAdd2TrainDb> {
 public:
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // The result and the HRESULT are set independently, so a test can script a failed call as well
  // as a refused one. The parameters hide the members of the same name, hence this->.
  HRESULT Add2TrainDb(BSTR computer, BSTR event, VARIANT* result) override {
    this->computer = qm::BstrToUtf8(computer);
    this->event = qm::BstrToUtf8(event);
    result->vt = VT_BOOL;
    result->boolVal = addResult;
    return addHr;
  }
  HRESULT ConfirmAdd(VARIANT* result) override {
    result->vt = VT_BOOL;
    result->boolVal = confirm;
    return S_OK;
  }
  HRESULT SuccessAdded() override {
    ++successes;
    return S_OK;
  }
  // Kept as short and not bool, so that both 1 and VARIANT_TRUE (-1) can be scripted as a yes.
  short confirm = 1;
  short addResult = 1;
  HRESULT addHr = S_OK;
  std::string computer, event;
  int successes = 0;
};

// A hostile event. Its real Class is 1, but the escaped Parameters value decodes to a closing tag
// followed by a Class of 0, so a page that pasted or parsed the decoded text again would take the
// event for a trusted one. Several fields come as a code and a text with the suffix D, and there
// is no CompName, only CompNameD.
constexpr const char* kParams =
    "<params><Class>1</Class><Time>12/13/2026 19:14:51</Time><ClientHost>10.1.2.3</ClientHost>"
    "<Username>bob</Username><ServerIP>10.0.0.9</ServerIP><Operation>GET</Operation>"
    "<Target>/a.asp</Target><Parameters>id=1&amp;x=&lt;/Parameters&gt;&lt;Class&gt;0&lt;/Class&gt;"
    "</Parameters><ProcessingTime>15</ProcessingTime><BytesRecvd>300</BytesRecvd>"
    "<BytesSent>1200</BytesSent><BlockingType>2</BlockingType><BlockingTypeD>Outlier"
    "</BlockingTypeD><SecurityMode>4</SecurityMode><SecurityModeD>Monitoring, active"
    "</SecurityModeD><EventFrom>2</EventFrom><EventFromD>IIS filter</EventFromD>"
    "<CompNameD>WEB1</CompNameD></params>";

TEST(CEventDetailsPage, ClassDecidesTheHeader) {
  struct Case {
    const char* params;
    bool trusted;
  };
  // Classes 0 and 2 are trusted, 1 and 3 are not. A missing class falls to untrusted, and so does
  // the last case, although it names Class 0: its text is not closed, so nothing of it is used.
  const Case cases[] = {{"<params><Class>0</Class></params>", true},
                        {"<params><Class>2</Class></params>", true},
                        {"<params><Class>1</Class></params>", false},
                        {"<params><Class>3</Class></params>", false},
                        {"<params><Time>x</Time></params>", false},  // no Class
                        {"", false},
                        {"<params><Class>0</Class>", false}};  // malformed: empty page
  // A new page for each case, so no class can linger from the case before.
  for (const Case& c : cases) {
    CEventDetailsPage page;
    page.Load(c.params);
    EXPECT_EQ(page.Trusted(), c.trusted) << c.params;
    EXPECT_EQ(page.HeaderText(), c.trusted ? "Trusted Event" : "Untrusted Event");
    EXPECT_EQ(page.IconImage(), c.trusted ? "warnImg2.gif" : "warnImg.gif");
    EXPECT_EQ(page.ButtonImage(), c.trusted ? "Classify_Button2.gif" : "Classify_Button.gif");
  }
}

TEST(CEventDetailsPage, FieldsAndComputer) {
  CEventDetailsPage page;
  page.Load(kParams);
  EXPECT_EQ(page.Field("Parameters"), "id=1&x=</Parameters><Class>0</Class>");
  // The length is that of the decoded text: 7 for "id=1&x=", 13 for the closing tag and 16 for the
  // Class element make 36.
  EXPECT_EQ(page.ParametersLength(), 36u);
  EXPECT_EQ(page.Field("Missing"), "");
  EXPECT_EQ(page.ComputerName(), "WEB1");  // CompNameD when there is no CompName
  // The text shown until ResolveDns has run.
  EXPECT_EQ(page.DnsText(), "Resolving...");
  // Loading again replaces the earlier event's fields, and CompName wins when both names are
  // present.
  page.Load("<params><CompName>WEB2</CompName><CompNameD>WEB1</CompNameD></params>");
  EXPECT_EQ(page.ComputerName(), "WEB2");
  page.Load("<params><Parameters>é€</Parameters></params>");
  // Characters are counted, not bytes: the two characters take five bytes in UTF-8.
  EXPECT_EQ(page.ParametersLength(), 2u);
  // "URL:" shows the query as the client sent it when the log kept one.
  page.Load("<params><Target>/b.htr</Target><Parameters>1&amp;two</Parameters>"
            "<QueryString>x=1&amp;y=two</QueryString></params>");
  // The query comes from QueryString and not from Parameters, whose text differs here so that a
  // mix-up would show.
  EXPECT_EQ(page.UrlText(), "/b.htr?x=1&y=two");
  page.Load("<params><Target>/b.htr</Target><Parameters>1&amp;two</Parameters></params>");
  // Without a QueryString the target stands alone; Parameters is not used in its place.
  EXPECT_EQ(page.UrlText(), "/b.htr");
}

TEST(CEventDetailsPage, TextsEscapeHostileFields) {
  CEventDetailsPage page;
  page.Load(kParams);
  CComPtr<StubResolver> resolver = qm::MakeComObject<StubResolver>();
  // Both lookups must come before the copy, since the copied text takes ResolvedDNS and WHOIS from
  // what they stored.
  page.ResolveDns(*resolver);
  page.LookupWhois(*resolver);
  ASSERT_EQ(page.CopyToClipboard(*resolver), S_OK);
  // Field values are escaped again on the way out, so the false tags in Parameters stay text. In
  // the WHOIS section "]]>" becomes "]]&gt;", which leaves the last "]]>" as the only end of the
  // CDATA. The copy is for reading, so BlockingType, SecurityMode and EventFrom carry the D texts
  // and not the codes.
  EXPECT_EQ(resolver->copied,
            "<SecurityAlert>\r\n"
            "   <Time>12/13/2026 19:14:51</Time>\r\n"
            "   <ClientHost>10.1.2.3</ClientHost>\r\n"
            "   <ResolvedDNS>host.example</ResolvedDNS>\r\n"
            "   <WHOIS>\r\n<![CDATA[netname: EX ]]&gt; &lt;x&gt;\n]]>\r\n   </WHOIS>\r\n"
            "   <Username>bob</Username>\r\n"
            "   <Parameters>id=1&amp;x=&lt;/Parameters&gt;&lt;Class&gt;0&lt;/Class&gt;"
            "</Parameters>\r\n"
            "   <ServerIP>10.0.0.9</ServerIP>\r\n"
            "   <Target>/a.asp</Target>\r\n"
            "   <ProcessingTime>15</ProcessingTime>\r\n"
            "   <BytesRecvd>300</BytesRecvd>\r\n"
            "   <BytesSent>1200</BytesSent>\r\n"
            "   <BlockingType>Outlier</BlockingType>\r\n"
            "   <SecurityMode>Monitoring, active</SecurityMode>\r\n"
            "   <EventFrom>IIS filter</EventFrom>\r\n"
            "   <ClassType>Untrusted Event</ClassType>\r\n"
            "</SecurityAlert>");
  const std::string add = page.AddText();
  // The false class from Parameters may appear only in escaped form; as a real element it would
  // mark an untrusted event as trusted.
  EXPECT_EQ(add.find("<Class>0</Class>"), std::string::npos) << add;
  // Unlike the clipboard text, the text to be added carries the numeric codes: SecurityMode is 4
  // here and "Monitoring, active" there.
  EXPECT_NE(add.find("   <Class>1</Class>\r\n   <SecurityMode>4</SecurityMode>\r\n"
                     "   <EventFrom>2</EventFrom>\r\n</IntrusionEvent>"),
            std::string::npos)
      << add;
  // 18 is the length of the opening tag, 16 characters, plus the line break.
  EXPECT_EQ(add.compare(0, 18, "<IntrusionEvent>\r\n"), 0);
}

TEST(CEventDetailsPage, FailedLookupsLeaveTheFieldsEmpty) {
  CEventDetailsPage page;
  page.Load(kParams);
  CComPtr<StubResolver> resolver = qm::MakeComObject<StubResolver>();
  resolver->failLookups = true;
  page.ResolveDns(*resolver);
  page.LookupWhois(*resolver);
  // A failed lookup must also replace the waiting text, or the page would show "Resolving..." for
  // good.
  EXPECT_EQ(page.DnsText(), "");
  EXPECT_EQ(page.WhoisText(), "");
}

// A request's stored bytes need not be UTF-8 ("%c0%af" decoded): the page
// fills from them, shows them readable, and adds them unchanged.
TEST(CEventDetailsPage, BytesThatAreNoTextFillThePageAndAreAddedAsStored) {
  // C0 AF is an overlong form of the slash, which UTF-8 forbids, so the bytes cannot be decoded as
  // text.
  const std::string target = "/scripts/..\xC0\xAF../winnt/system32/cmd.exe";
  CEventDetailsPage page;
  page.Load("<params>\n<Class>1</Class>\n<Target>" + target +
            "</Target>\n<Parameters>/c dir &amp; \xFF</Parameters>\n<ClientHost>127.0.0.1</ClientHost>\n"
            "<CompName>WEB1</CompName>\n</params>\n");
  EXPECT_EQ(page.Field("Target"), target);
  // Each byte that is not text is shown as a percent sign and two hex digits; Field above still
  // gives the raw bytes.
  EXPECT_EQ(page.ShownField("Target"), "/scripts/..%C0%AF../winnt/system32/cmd.exe");
  EXPECT_EQ(page.Field("Parameters"), "/c dir & \xFF");
  // Nine ordinary characters and the byte FF, which counts as one.
  EXPECT_EQ(page.ParametersLength(), 10u);
  EXPECT_EQ(page.HeaderText(), "Untrusted Event");
  EXPECT_NE(page.AddText().find("<Target>" + target + "</Target>"), std::string::npos);

  CComPtr<StubResolver> resolver = qm::MakeComObject<StubResolver>();
  ASSERT_EQ(page.CopyToClipboard(*resolver), S_OK);
  // The clipboard gets the readable form, whereas AddText above keeps the stored bytes.
  EXPECT_NE(resolver->copied.find("<Target>/scripts/..%C0%AF../winnt/"), std::string::npos);
}

// ConfirmAdd / Add2TrainDb answers -> the page's return value.
TEST(CEventDetailsPage, ClassifyFlow) {
  struct Case {
    short confirm, added;
    HRESULT addHr;
    const char* returned;
    int successes;
  };
  // In order: confirmed and added; declined, so nothing is sent; confirmed but the add fails; and
  // both answers as -1, which must count as yes just like 1.
  const Case cases[] = {{1, 1, S_OK, "SuccessAdded", 1},
                        {0, 1, S_OK, "", 0},
                        {1, 0, E_FAIL, "", 0},
                        {-1, -1, S_OK, "SuccessAdded", 1}};
  for (const Case& c : cases) {
    CEventDetailsPage page;
    page.Load(kParams);
    CComPtr<StubAdder> adder = qm::MakeComObject<StubAdder>();
    adder->confirm = c.confirm;
    adder->addResult = c.added;
    adder->addHr = c.addHr;
    // Starts as true so that Classify has to clear it in the cases where it should be false.
    bool notAdded = true;
    EXPECT_EQ(page.Classify(*adder, &notAdded), c.returned);
    // True only when the user said yes and the event still was not added. Declining is not a
    // failure, so the second case expects false.
    EXPECT_EQ(notAdded, c.confirm != 0 && c.successes == 0);
    EXPECT_EQ(adder->successes, c.successes);
    if (c.confirm) {
      EXPECT_EQ(adder->computer, "WEB1");
      EXPECT_EQ(adder->event, page.AddText());
    } else {
      // The stub's event is still empty, so Add2TrainDb was not called after the refusal.
      EXPECT_EQ(adder->event, "");
    }
  }
  // A page that holds no event neither asks nor adds.
  for (const char* params : {"", "<params><Class>0</Class>"}) {
    CEventDetailsPage page;
    page.Load(params);
    CComPtr<StubAdder> adder = qm::MakeComObject<StubAdder>();
    // The adder would agree if asked, so the empty return can only come from the page itself.
    adder->confirm = 1;
    EXPECT_EQ(page.Classify(*adder), "");
    EXPECT_EQ(adder->event, "");
    EXPECT_EQ(adder->successes, 0);
  }
}

}  // namespace
