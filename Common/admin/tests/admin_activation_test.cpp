/*
 * Checks which machine names count as this computer and what DefaultActivate answers when it
 * cannot reach an object. No service is started here, so the activations are expected to fail, and
 * the tests look at the HRESULT and at the out pointer.
 */
#include "Common/admin/admin_activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "Common/foundation/util.h"
#include "Include/Vettor/Vettor.h"

namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values, so each char goes through unsigned char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(AdminActivation, NamesOfThisComputerAreLocal) {
  const struct {
    std::string machine;
    bool local;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {getComputerName().str(), true},
      {lower(getComputerName().str()), true},
      {getHostName().str(), true},
      {"127.0.0.2", false},
      {"srv-elsewhere.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admin_link::IsLocalMachine(c.machine), c.local) << c.machine;
}

TEST(AdminActivation, ARemoteMachineGoesOverTheRemoteTransport) {
  admin_link::AdminIdentity identity;
  identity.user = u"ops";
  identity.password = u"pw";
  // A junk non-null value, never dereferenced: only a failing call that writes null itself can
  // satisfy the check on object below.
  IDispatch* object = reinterpret_cast<IDispatch*>(0x1);
  // A name that does not resolve: the transport's "server unavailable".
  EXPECT_EQ(admin_link::DefaultActivate(CLSID_CIDSAdmin, "srv-elsewhere.invalid", &identity, &object),
            RPC_S_SERVER_UNAVAILABLE_HR);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(admin_link::DefaultActivate(CLSID_CIDSAdmin, "", nullptr, nullptr), E_POINTER);
}

TEST(AdminActivation, ALocalClassThatIsNotRegisteredIsReported) {
  IDispatch* object = nullptr;
  // Nothing in this test registers the class first, and the expected answer depends on that.
  EXPECT_EQ(admin_link::DefaultActivate(CLSID_CIDSAdmin, "localhost", nullptr, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
}

}  // namespace
