// The DNS and WHOIS lookups against a loopback WHOIS server.
#include "Common/resolver/Resolver_n.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Common/resolver/CIDSSocketSystem.h"
#include "Common/resolver/tests/whois_peer.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace {

using namespace std::chrono_literals;

// WhoisServerSetting asks the configuration on each call, so the next lookup already uses this
// server. A failed ASSERT in here returns from the helper only; the calling test runs on.
void UseWhoisServer(const std::string& server) {
  CIDSConfigHelper config;
  ASSERT_TRUE(SUCCEEDED(config.SetConfigParam(_bstr_t("Configuration"), _bstr_t("WhoisServer"),
                                              _variant_t(server.c_str()))));
}

TEST(ResolveWhoIs, SendsTheAddressBlankCrLfAndReadsTheReplyToItsEnd) {
  const std::string reply = "NetRange: 1.2.3.0 - 1.2.3.255\r\ncountry:        US\r\n";
  resolver_test::WhoisPeer peer(reply, false);
  UseWhoisServer(peer.Address());
  std::string text;
  EXPECT_EQ(Resolver_n::ResolveWhoIs("1.2.3.4", text), S_OK);
  EXPECT_EQ(text, reply);
  EXPECT_EQ(peer.Query(), "1.2.3.4 \r\n");
  // Seven characters of address, one blank, CR and LF make 10.
  EXPECT_EQ(peer.Query().size(), 10u);
}

TEST(ResolveWhoIs, ServerAndArgumentFailures) {
  std::string text;
  // The null address is refused before the server setting is read, so no peer is needed yet.
  EXPECT_EQ(Resolver_n::ResolveWhoIs(nullptr, text), E_POINTER);
  std::string closedPort;
  {
    // The peer lives only for this block; its address is kept so that the connect below meets a
    // port where nobody listens any more.
    resolver_test::WhoisPeer gone("", false);
    closedPort = gone.Address();
  }
  UseWhoisServer(closedPort);
  EXPECT_EQ(Resolver_n::ResolveWhoIs("1.2.3.4", text), HRESULT_FROM_WIN32(WSAECONNREFUSED));
  // The port is not a number, so the lookup ends in SplitServer, before a socket is made.
  UseWhoisServer("127.0.0.1:notaport");
  EXPECT_EQ(Resolver_n::ResolveWhoIs("1.2.3.4", text), E_INVALIDARG);
  // The setting comes back as stored: it is checked when a lookup splits it, not when it is read.
  EXPECT_EQ(Resolver_n::WhoisServerSetting(), "127.0.0.1:notaport");
}

TEST(CIDSSocket, SilentServerEndsAtTheReceiveTimeOut) {
  resolver_test::WhoisPeer peer("", true);
  CIDSSocket socket(0);
  ASSERT_EQ(socket.connect("127.0.0.1", static_cast<std::uint16_t>(peer.Port())), S_OK);
  ASSERT_EQ(socket.send("1.2.3.4 \r\n", 10), 10);
  // readToEnd takes the time-out when it starts, so setting it after the connect and the send is
  // early enough.
  socket.SetReceiveTimeout(300ms);
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket.readToEnd(text), HRESULT_FROM_WIN32(WSAETIMEDOUT));
  // The bound lies well above the 300 ms set and well below the default of 10 s, so it tells the
  // two apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(CIDSSocket::kReceiveTimeout, 10s);
}

TEST(CIDSSocket, ReplyIsCappedAtOneMebibyte) {
  resolver_test::WhoisPeer peer(std::string(CIDSSocket::kMaxReply + 4096, 'w'), false);
  CIDSSocket socket(0);
  ASSERT_EQ(socket.connect("127.0.0.1", static_cast<std::uint16_t>(peer.Port())), S_OK);
  socket.send("x\n", 2);
  std::string text;
  // A reply cut at the cap also gives S_OK; only the size, 1,048,576 of the 1,052,672 bytes
  // offered, shows that something was dropped.
  EXPECT_EQ(socket.readToEnd(text), S_OK);
  EXPECT_EQ(text.size(), CIDSSocket::kMaxReply);
}

TEST(CIDSSocket, ConnectArgumentsAndListener) {
  CIDSSocket client(0);
  EXPECT_EQ(client.connect(nullptr, 43), E_INVALIDARG);
  // The top-level name "invalid" is reserved and never resolves. This failure and the one before
  // it return ahead of the connect itself.
  EXPECT_EQ(client.connect("no-such-host.invalid", 43), E_FAIL);
  std::string port;
  {
    resolver_test::WhoisPeer free("", false);  // a port that was free a moment ago
    port = std::to_string(free.Port());
  }
  // The port can be bound only once the peer above has gone, which is why that peer has a block of
  // its own.
  CIDSSocket listener(static_cast<std::uint16_t>(std::stoi(port)));
  CIDSSocket caller(0);
  // Nothing accepts the connection: the system completes the handshake for a listening socket and
  // queues it in the backlog, so connect succeeds all the same.
  EXPECT_EQ(caller.connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port))), S_OK);
}

// Cases of the "country:" line, from the reply layouts WHOIS servers use.
TEST(GetWhoIsValue, CutsTheLineAfterTheKey) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  const Case cases[] = {
      {"country:        US\r\n", "        US\r"},        // blanks and the CR stay
      {"country: US # registry note\n", " US "},          // cut at "#"
      {"org: x\ncountry:DE\ncountry:FR\n", "DE"},         // the first occurrence
      {"country: US", ""},                                 // no line end
      {"no such line\n", ""},
      {"country:\n", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Resolver_n::WhoIsValueOf(c.reply, "country:"), c.expected) << c.reply;

  // The key stands on the second line here, so the value has to start behind the key and not at
  // the start of the reply. This runs the whole path, from the setting through the socket to the
  // cut.
  resolver_test::WhoisPeer peer("descr: x\ncountry:        NL\r\n", false);
  UseWhoisServer(peer.Address());
  EXPECT_EQ(Resolver_n::GetWhoIsValue("5.6.7.8", "country:"), "        NL\r");
}

TEST(ResolveDNS, NonAddressesFailWithoutText) {
  // The old text shows that a failed lookup empties the name and does not leave an earlier result
  // in it.
  std::string name = "left over";
  EXPECT_EQ(Resolver_n::ResolveDNS("not an address", name), E_FAIL);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(Resolver_n::ResolveDNS(nullptr, name), E_POINTER);
  // A documentation address has no reverse entry.
  EXPECT_EQ(Resolver_n::ResolveDNS("192.0.2.1", name), E_FAIL);
}

}  // namespace
