// The Resolver class: lookups through Resolver_n and the CF_HTML copy.
#include "fshelpers/CResolver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Common/resolver/tests/whois_peer.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/shell/clipboard.h"

namespace {

// Reads the eight characters after the label as a decimal number; leading zeros do no harm. The
// label must occur in html, and its first occurrence counts. With "StartHTML:" the line is 10 + 8
// + 2 = 20 bytes long.
unsigned Offset(const std::string& html, const char* label) {
  const auto at = html.find(label) + std::string(label).size();
  return static_cast<unsigned>(std::stoul(html.substr(at, 8)));
}

// The four offsets point where they say, for ASCII and for text whose
// converted byte length differs from its character count.
TEST(CfHtml, OffsetsAreByteOffsets) {
  // The second text starts with 12 characters that take 19 bytes in UTF-8, so an offset counted in
  // characters would fall 7 short. The 600 further bytes move EndFragment from 139 to 755, which
  // checks that the offsets follow the length.
  for (const std::string& fragment : {std::string("abc"), std::string("Zürich — 東京 ") +
                                                             std::string(600, 'x')}) {
    const std::string html = fshelpers::BuildCfHtml(fragment);
    // 23 is 13 bytes for the version line plus 10 for the label.
    EXPECT_EQ(html.compare(0, 23, "Version:0.9\r\nStartHTML:"), 0);
    EXPECT_EQ(html.substr(Offset(html, "StartHTML:"), 6), "<html>");
    // The end offset lies one past the last byte, so it equals the size and counts no terminator.
    EXPECT_EQ(Offset(html, "EndHTML:"), html.size());
    // The fragment offsets point at the marker comments themselves, not at the text between them.
    // The start marker has a blank before its end, the end marker has none.
    EXPECT_EQ(html.substr(Offset(html, "StartFragment:"), 21), "<!--StartFragment -->");
    EXPECT_EQ(html.substr(Offset(html, "EndFragment:"), 18), "<!--EndFragment-->");
    EXPECT_NE(html.find("<!--StartFragment -->\r\n" + fragment + "\r\n<!--EndFragment-->"),
              std::string::npos);
  }
  const std::string abc = fshelpers::BuildCfHtml("abc");
  // 38 is the 36-byte tail plus the line end before it. Nothing follows the closing html tag.
  EXPECT_EQ(abc.substr(abc.size() - 38), "\r\n<!--EndFragment-->\r\n</body>\r\n</html>");
  // The header is 13 + 20 + 18 + 24 + 22 = 97 bytes; "<html><body>\r\n" 14;
  // the comment and its line end 23, "abc" 3, "\r\n" 2; the tail 36.
  EXPECT_EQ(Offset(abc, "StartHTML:"), 97u);
  EXPECT_EQ(Offset(abc, "StartFragment:"), 111u);
  // 111 + 23 + 3 + 2 = 139, and the tail of 36 then gives 175.
  EXPECT_EQ(Offset(abc, "EndFragment:"), 139u);
  EXPECT_EQ(Offset(abc, "EndHTML:"), 175u);
}

TEST(CResolver, PutsHtmlAndTextOnTheClipboard) {
  CComPtr<CResolver> resolver = qm::MakeComObject<CResolver>();
  ASSERT_EQ(resolver->Put2Clipboard(_bstr_t("<SecurityAlert>é</SecurityAlert>")), S_OK);
  const UINT html = RegisterClipboardFormat("HTML Format");
  const auto htmlBytes = qm::shell::GetClipboardBytes(html);
  ASSERT_TRUE(htmlBytes.has_value());
  // c_str() stops at the first zero byte. The block is four bytes longer than the text, and the
  // offsets in the header do not count these.
  const std::string htmlText = htmlBytes->c_str();
  EXPECT_EQ(htmlText, fshelpers::BuildCfHtml("<SecurityAlert>é</SecurityAlert>"));
  EXPECT_EQ(htmlBytes->size(), htmlText.size() + 4);
  EXPECT_EQ(std::string(qm::shell::GetClipboardBytes(CF_TEXT)->c_str()),
            "<SecurityAlert>é</SecurityAlert>");

  // A null string counts as an empty one: the call succeeds and replaces the earlier text.
  EXPECT_EQ(resolver->Put2Clipboard(nullptr), S_OK);
  EXPECT_EQ(std::string(qm::shell::GetClipboardBytes(CF_TEXT)->c_str()), "");

  ASSERT_TRUE(OpenClipboard(nullptr));  // held by someone else
  // The call comes from a second thread while this one has the clipboard open. join() has to come
  // before CloseClipboard, or the call could find it free.
  std::thread([&] {
    EXPECT_EQ(resolver->Put2Clipboard(_bstr_t("x")), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  }).join();
  CloseClipboard();
}

TEST(CResolver, LookupsAnswerTextOnlyOnSuccess) {
  CComPtr<CResolver> resolver = qm::MakeComObject<CResolver>();
  // Starts as null and must still be null after the failed lookup, so a caller has nothing to
  // free. Text that is no address gives E_FAIL, a null argument E_POINTER.
  BSTR name = nullptr;
  EXPECT_EQ(resolver->ResolveDNS(_bstr_t("not an address"), &name), E_FAIL);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(resolver->ResolveDNS(nullptr, &name), E_POINTER);
  EXPECT_EQ(resolver->ResolveWhoIs(_bstr_t("1.2.3.4"), nullptr), E_POINTER);

  resolver_test::WhoisPeer peer("country: SE\n", false);
  // The server address comes from the configuration, so it has to be set before the lookup for the
  // query to reach the local peer.
  CIDSConfigHelper config;
  ASSERT_TRUE(SUCCEEDED(config.SetConfigParam(_bstr_t("Configuration"), _bstr_t("WhoisServer"),
                                              _variant_t(peer.Address().c_str()))));
  BSTR reply = nullptr;
  ASSERT_EQ(resolver->ResolveWhoIs(_bstr_t("9.9.9.9"), &reply), S_OK);
  EXPECT_EQ(qm::BstrToUtf8(reply), "country: SE\n");
  // The caller owns the returned string.
  SysFreeString(reply);
  // The query is the address, a blank and CR LF, 10 bytes here.
  EXPECT_EQ(peer.Query(), "9.9.9.9 \r\n");
}

}  // namespace
