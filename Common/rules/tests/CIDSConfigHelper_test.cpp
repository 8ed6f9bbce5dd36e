#include "Common/rules/CIDSConfigHelper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "platform/com/bstr.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"

namespace {

using qm::registry::RegKey;

const char* const kConfig = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";
const char* const kPolicy = "SOFTWARE\\Helvik\\Quillmarch NX\\Policy";

std::string readLog() {
  std::ifstream in(g_Logger.getLogPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test gets a registry of its own; the log stays in the process's
// test folder, at debug level.
class ConfigHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(g_Logger.open("confighelper.log", "ConfigHelper", nullptr), S_OK);
    g_Logger.setLevel(1);  // debug lines too
  }
  static void TearDownTestSuite() { g_Logger.close(); }

  void SetUp() override {
    std::string tmpl = qm::testing::TestRoot() + "/cfg.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    ::setenv("QUILLMARCH_ROOT", tmpl.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
    ::setenv("QUILLMARCH_ROOT", qm::testing::TestRoot().c_str(), 1);
  }

  static void store(const char* path, const char* name, DWORD type, std::string_view data) {
    RegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue(name, type, data.data(), data.size()), ERROR_SUCCESS);
  }
  // The stored value: type and bytes, or the registry's error.
  static LONG stored(const std::string& path, const char* name, DWORD* type, std::string* data) {
    RegKey k;
    LONG rc = k.Open(HKEY_LOCAL_MACHINE, path, KEY_READ);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<BYTE> bytes;
    rc = k.QueryValue(name, type, &bytes);
    data->assign(bytes.begin(), bytes.end());
    return rc;
  }

  CIDSConfigHelper helper;
  _bstr_t configuration{"Configuration"};
};

std::string dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(ConfigHelper, MissingValueIsCreatedFromTheDefaultOnce) {
  _variant_t out;
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Mode"), _variant_t(2), &out), S_FALSE);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 2);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(stored(kConfig, "Mode", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, dword(2));

  _variant_t again;
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("mode"), _variant_t(7), &again), S_OK);
  EXPECT_EQ(again.vt, VT_I4);
  EXPECT_EQ(again.lVal, 2);

  // A text default the same way, kept as REG_SZ with its NUL.
  _variant_t text;
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Where"), _variant_t(u"Zürich ✓"), &text),
            S_FALSE);
  ASSERT_EQ(text.vt, VT_BSTR);
  EXPECT_EQ(qm::BstrView(text.bstrVal), u"Zürich ✓");
  ASSERT_EQ(stored(kConfig, "Where", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, std::string("Zürich ✓") + '\0');
}

TEST_F(ConfigHelper, StoredValuesReadByType) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
    HRESULT hr;
    VARTYPE vt;
    LONG number;
    std::u16string text;
  };
  const Case cases[] = {
      {"dword", REG_DWORD, dword(0xFFFFFFFEu), S_OK, VT_I4, -2, u""},
      {"dword no data", REG_DWORD, "", S_OK, VT_I4, 0, u""},
      {"sz", REG_SZ, std::string("on\0junk", 7), S_OK, VT_BSTR, 0, u"on"},
      {"sz no data", REG_SZ, "", S_OK, VT_BSTR, 0, u""},
      {"expand", REG_EXPAND_SZ, std::string("%X%\0", 4), E_NOTIMPL, VT_ERROR, 0, u""},
      {"binary", REG_BINARY, "\x01\x02", E_NOTIMPL, VT_ERROR, 0, u""},
      {"qword", REG_QWORD, std::string(8, '\0'), E_NOTIMPL, VT_ERROR, 0, u""},
  };
  for (const auto& c : cases) {
    store(kConfig, c.name, c.type, c.data);
    for (const bool withDefault : {true, false}) {
      _variant_t out(77);
      const _variant_t def = withDefault ? _variant_t(5) : _variant_t();
      EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t(c.name), def, &out), c.hr) << c.name;
      if (c.hr != S_OK) {
        EXPECT_EQ(out.vt, VT_I4) << c.name;  // untouched
        EXPECT_EQ(out.lVal, 77) << c.name;
        continue;
      }
      ASSERT_EQ(out.vt, c.vt) << c.name;
      if (c.vt == VT_I4) {
        EXPECT_EQ(out.lVal, c.number) << c.name;
      } else {
        EXPECT_EQ(qm::BstrView(out.bstrVal), c.text) << c.name;
      }
    }
  }
}

TEST_F(ConfigHelper, NamespaceIsConfigurationInAnyCase) {
  _variant_t out;
  EXPECT_EQ(helper.GetConfigParam(_bstr_t("cONFIGURATION"), _bstr_t("Mode"), _variant_t(2), &out),
            S_FALSE);
  EXPECT_EQ(helper.SetConfigParam(_bstr_t("CONFIGURATION"), _bstr_t("Mode"), _variant_t(1)), S_OK);
  for (const char* ns : {"Config", "Policy", "Configuration ", ""}) {
    EXPECT_EQ(helper.GetConfigParam(_bstr_t(ns), _bstr_t("Mode"), _variant_t(2), &out), E_NOTIMPL)
        << ns;
    EXPECT_EQ(helper.SetConfigParam(_bstr_t(ns), _bstr_t("Mode"), _variant_t(2)), E_NOTIMPL) << ns;
  }
  EXPECT_EQ(helper.GetConfigParam(nullptr, _bstr_t("Mode"), _variant_t(2), &out), E_NOTIMPL);
  EXPECT_NE(readLog().find("check_NE_error: return hr=0x80004001, file "), std::string::npos);
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Mode"), _variant_t(2), nullptr),
            E_POINTER);
  EXPECT_EQ(helper.GetPolicyValue(_bstr_t("EngineFilter"), _variant_t(5), nullptr), E_POINTER);
  EXPECT_NE(readLog().find("check_NE_error: return hr=0x80004003, file "), std::string::npos);
}

TEST_F(ConfigHelper, ReadOnlyStore) {
  store(kConfig, "Protect", REG_DWORD, dword(1));
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "1", 1);
  // A stored value still reads.
  _variant_t out;
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Protect"), _variant_t(0), &out), S_OK);
  EXPECT_EQ(out.lVal, 1);
  // A missing one cannot be created: access denied, out untouched.
  _variant_t keep(77);
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Mode"), _variant_t(2), &keep),
            E_ACCESSDENIED);
  EXPECT_EQ(keep.vt, VT_I4);
  EXPECT_EQ(keep.lVal, 77);
  EXPECT_EQ(helper.SetConfigParam(configuration, _bstr_t("Mode"), _variant_t(1)),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  // No key at all: the policy's sub-key cannot be created either.
  EXPECT_EQ(helper.GetPolicyValue(_bstr_t("EngineFilter"), _variant_t(5), &keep),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(helper.SetPolicyValue(_bstr_t("EngineFilter"), _variant_t(5)),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(keep.lVal, 77);
  ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(stored(kConfig, "Mode", &type, &data), ERROR_FILE_NOT_FOUND);
}

TEST_F(ConfigHelper, UnopenableConfigurationIsLogged) {
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "1", 1);
  _variant_t out;
  const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Mode"), _variant_t(2), &out), notFound);
  const std::string log = readLog();
  EXPECT_NE(log.find("*CIDSConfigHelper::GetConfigParam unable to open config, 0x80070002"),
            std::string::npos);
  EXPECT_NE(log.find("check_NE_error: return hr=0x80070002, file "), std::string::npos);
}

TEST_F(ConfigHelper, MissingValueWithoutUsableDefault) {
  store(kConfig, "Other", REG_DWORD, dword(1));
  const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  _variant_t out(77);
  // No default: nothing written, out untouched; the debug line names the value.
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Absent"), _variant_t(), &out), notFound);
  EXPECT_EQ(out.lVal, 77);
  EXPECT_NE(readLog().find("CIDSConfigHelper::GetConfigParam warning, unable to read 'Absent', "
                           "0x80070002"),
            std::string::npos);
  // A default of another type: the configuration leaves out alone, the
  // policy hands back a copy; neither writes.
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Absent"), _variant_t(true), &out),
            notFound);
  EXPECT_EQ(out.vt, VT_I4);
  _variant_t policy;
  EXPECT_EQ(helper.GetPolicyValue(_bstr_t("Flag"), _variant_t(true), &policy), notFound);
  EXPECT_EQ(policy.vt, VT_BOOL);
  EXPECT_EQ(policy.boolVal, VARIANT_TRUE);
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(stored(kConfig, "Absent", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(stored(std::string(kPolicy) + "\\Flag", "Value", &type, &data), ERROR_FILE_NOT_FOUND);

  // A null text default stores the empty text.
  VARIANT nullText;
  VariantInit(&nullText);
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  _variant_t empty;
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Blank"), nullText, &empty), S_FALSE);
  EXPECT_EQ(empty.vt, VT_BSTR);
  EXPECT_EQ(SysStringLen(empty.bstrVal), 0u);
  ASSERT_EQ(stored(kConfig, "Blank", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string(1, '\0'));
}

TEST_F(ConfigHelper, OnlyANonExistentValueIsReplacedByTheDefault) {
  // A read that fails for another reason (here the registry refuses a name
  // this long) reports its error and writes nothing.
  const std::string longName(REG_MAX_VALUE_NAME + 1, 'v');
  _variant_t out(77);
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t(longName.c_str()), _variant_t(2), &out),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(out.lVal, 77);
  DWORD values = 9;
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, kConfig, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKey(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 0u);
}

TEST_F(ConfigHelper, PolicyValuesLiveInTheirOwnSubKey) {
  _variant_t out;
  EXPECT_EQ(helper.GetPolicyValue(_bstr_t("OnIntrusionAttempt"), _variant_t(0x11), &out), S_FALSE);
  EXPECT_EQ(out.lVal, 0x11);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(stored(std::string(kPolicy) + "\\OnIntrusionAttempt", "Value", &type, &data),
            ERROR_SUCCESS);
  EXPECT_EQ(data, dword(0x11));

  // Reading creates the sub-key even when no value is written.
  EXPECT_EQ(helper.GetPolicyValue(_bstr_t("SecurityLogPolicy"), _variant_t(), &out),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  RegKey k;
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, std::string(kPolicy) + "\\SecurityLogPolicy", KEY_READ),
            ERROR_SUCCESS);

  EXPECT_EQ(helper.SetPolicyValue(_bstr_t("EngineFilter"), _variant_t(u"text")), S_OK);
  EXPECT_EQ(helper.GetPolicyValue(_bstr_t("enginefilter"), _variant_t(5), &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(qm::BstrView(out.bstrVal), u"text");
}

TEST_F(ConfigHelper, SetWritesOnlyTheTwoTypes) {
  EXPECT_EQ(helper.SetConfigParam(configuration, _bstr_t("Mode"), _variant_t(1)), S_OK);
  EXPECT_EQ(helper.SetConfigParam(configuration, _bstr_t("Mode"), _variant_t(true)), E_NOTIMPL);
  EXPECT_EQ(helper.SetConfigParam(configuration, _bstr_t("Mode"), _variant_t(1.5)), E_NOTIMPL);
  EXPECT_EQ(helper.SetConfigParam(configuration, _bstr_t("Mode"), _variant_t()), S_OK);
  EXPECT_EQ(helper.SetPolicyValue(_bstr_t("P"), _variant_t(true)), E_NOTIMPL);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(stored(kConfig, "Mode", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, dword(1));
  EXPECT_EQ(helper.SetConfigParam(configuration, _bstr_t("Name"), _variant_t("Ω")), S_OK);
  ASSERT_EQ(stored(kConfig, "Name", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, std::string("Ω") + '\0');
}

TEST_F(ConfigHelper, RefusesNamesThatLeaveTheKey) {
  const std::u16string names[] = {u"..\\Log", u"a/b", u"x\\y", u"..", std::u16string(u"M\0de", 5),
                                  u""};
  for (const auto& n : names) {
    _bstr_t name(n);
    _variant_t out;
    EXPECT_EQ(helper.GetConfigParam(configuration, name, _variant_t(2), &out), E_INVALIDARG);
    EXPECT_EQ(helper.SetConfigParam(configuration, name, _variant_t(2)), E_INVALIDARG);
    EXPECT_EQ(helper.GetPolicyValue(name, _variant_t(2), &out), E_INVALIDARG);
    EXPECT_EQ(helper.SetPolicyValue(name, _variant_t(2)), E_INVALIDARG);
    EXPECT_EQ(out.vt, VT_EMPTY);
  }
  EXPECT_EQ(helper.GetPolicyValue(nullptr, _variant_t(2), nullptr), E_POINTER);
  RegKey k;
  EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ), ERROR_FILE_NOT_FOUND);
}

TEST_F(ConfigHelper, AnotherProcessSeesAChangeOnTheNextCall) {
  _variant_t out;
  ASSERT_EQ(helper.GetConfigParam(configuration, _bstr_t("Mode"), _variant_t(2), &out), S_FALSE);
  const pid_t pid = ::fork();
  if (pid == 0) {
    CIDSConfigHelper h;
    ::_exit(h.SetConfigParam(_bstr_t("Configuration"), _bstr_t("Mode"), _variant_t(1)) == S_OK ? 0
                                                                                               : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  _variant_t now;
  EXPECT_EQ(helper.GetConfigParam(configuration, _bstr_t("Mode"), _variant_t(2), &now), S_OK);
  EXPECT_EQ(now.lVal, 1);
}

}  // namespace
