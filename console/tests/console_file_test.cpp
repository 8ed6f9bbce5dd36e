// The console file: which computers a console document keeps, and the
// streams it refuses.
#include <gtest/gtest.h>

#include "platform/ui/testing/scripted_host.h"

#include <cstring>
#include <string>
#include <vector>

#include "console/IDS.h"
#include "console/IDSItemRoot.h"
#include "platform/mmc/stream.h"
#include "platform/registry/registry.h"

namespace {

// Builds console files byte by byte and runs them through the snap-in's load and save. A file is a
// 32-bit count followed by one entry per computer, put together here by U32, Wide and Entry.
// Document wraps a new snap-in instance, so a test can load bytes, list the computer names and
// save again. The tests cover the round trip, the fallback to the registry's server list when the
// file names nobody, damaged input, failing writes and the dirty state.
std::string U32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Gives the raw UTF-16 units without a terminator, so the damaged rows can leave the NUL out or
// cut a name short.
std::string Wide(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
}
// A stream entry: length in units (NUL included) and the name with its NUL.
std::string Entry(const std::u16string& name) {
  // For "SRV1" the length is 5, which makes 4 bytes of length, 8 of text and 2 of NUL: 14 in all.
  return U32(static_cast<std::uint32_t>(name.size() + 1)) + Wide(name) + std::string(2, '\0');
}

struct Document {
  CComPtr<IComponentData> data = qm::MakeComObject<CIDS>();
  // The downcast holds because data is created as a CIDS. persist() goes through it so that the
  // compiler picks the right base pointer for the other interface.
  CIDS* ids() const { return static_cast<CIDS*>(data.get()); }
  IPersistStreamInit* persist() const { return ids(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& c : ids()->Root()->Computers()) out.push_back(c->GetMachineName());
    return out;
  }
  HRESULT Load(const std::string& bytes) {
    CComPtr<IStream> stream = qm::mmc::CreateMemoryStream(bytes);
    return persist()->Load(stream);
  }
  std::string Save() {
    CComPtr<IStream> stream = qm::mmc::CreateMemoryStream();
    EXPECT_EQ(persist()->Save(stream, TRUE), S_OK);
    return static_cast<qm::mmc::MemoryStream*>(stream.get())->Bytes();
  }
};

// A new console holds just this machine, so its name is read from one instead of being written
// into the tests, which then run on any host.
std::string LocalName() {
  Document d;
  return d.Names().at(0);
}

TEST(ConsoleFile, ANewConsoleHoldsThisComputerAndIsClean) {
  Document d;
  ASSERT_EQ(d.Names().size(), 1u);
  EXPECT_FALSE(d.Names()[0].empty());
  EXPECT_EQ(d.persist()->InitNew(), S_OK);
  EXPECT_EQ(d.persist()->IsDirty(), S_FALSE);
  CLSID clsid{};
  EXPECT_EQ(d.persist()->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_IDS);
  EXPECT_EQ(d.persist()->GetClassID(nullptr), E_POINTER);
  EXPECT_EQ(d.persist()->GetSizeMax(nullptr), E_POINTER);
}

TEST(ConsoleFile, OneComputerSavesAsEighteenBytes) {
  Document d;
  const std::string srv1 = U32(1) + Entry(u"SRV1");
  // 4 bytes of count plus the 14 of the entry.
  ASSERT_EQ(srv1.size(), 18u);
  ASSERT_EQ(d.Load(srv1), S_OK);
  EXPECT_EQ(d.Names(), std::vector<std::string>{"SRV1"});
  EXPECT_EQ(d.Save(), srv1);
  ULARGE_INTEGER size{};
  ASSERT_EQ(d.persist()->GetSizeMax(&size), S_OK);
  // GetSizeMax gives an upper bound, not the exact length: 26 for a file that saves as 18 bytes.
  EXPECT_EQ(size.QuadPart, 26u);
  EXPECT_EQ(d.persist()->IsDirty(), S_FALSE);
}

TEST(ConsoleFile, SavedNamesReplaceTheLocalComputer) {
  Document d;
  // The second name has one UTF-16 unit outside ASCII, which turns into the two bytes c3 a4 in the
  // UTF-8 machine name.
  ASSERT_EQ(d.Load(U32(2) + Entry(u"web1") + Entry(u"b\u00e4r")), S_OK);
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"web1", "b\xc3\xa4r"}));
  Document again;
  ASSERT_EQ(again.Load(d.Save()), S_OK);
  EXPECT_EQ(again.Names(), d.Names());
}

TEST(ConsoleFile, AnEmptyListTakesTheWebFarmServers) {
  const std::string local = LocalName();
  struct Row {
    const char* value;
    DWORD type;
    std::vector<std::string> added;
  };
  // Empty pieces between semicolons are dropped and a value of only blanks adds nobody, but blanks
  // around a real name are kept: " x ; y" gives " x " and " y". A value of another type than
  // REG_SZ is ignored.
  const Row rows[] = {
      {"web1;web2", REG_SZ, {"web1", "web2"}},
      {"a;;b", REG_SZ, {"a", "b"}},
      {";a", REG_SZ, {"a"}},
      {"a;", REG_SZ, {"a"}},
      {"a", REG_SZ, {"a"}},
      {" \t ", REG_SZ, {}},
      {" x ; y", REG_SZ, {" x ", " y"}},
      {"web1", REG_EXPAND_SZ, {}},
      {nullptr, REG_SZ, {}},
  };
  for (const Row& row : rows) {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                         KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    // Removes what the previous row wrote, since the row with a null value needs it absent. That
    // row comes last, so the test also leaves the registry without the value.
    key.DeleteValue("WebFarmServers");
    if (row.value)
      key.SetValue("WebFarmServers", row.type, row.value, std::strlen(row.value) + 1);
    // A stream with no bytes at all and one with a count of zero both mean an empty list. This
    // computer then stays first and the farm servers follow it.
    for (const std::string& stream : {std::string(), U32(0)}) {
      Document d;
      EXPECT_EQ(d.Load(stream), S_OK) << (row.value ? row.value : "(none)");
      std::vector<std::string> expected{local};
      expected.insert(expected.end(), row.added.begin(), row.added.end());
      EXPECT_EQ(d.Names(), expected) << (row.value ? row.value : "(none)");
    }
  }
}

TEST(ConsoleFile, CorruptStreamsAreRefusedKeepingWhatWasRead) {
  const std::string local = LocalName();
  struct Row {
    const char* name;
    std::string bytes;
    bool fails;
    std::vector<std::string> names;
  };
  std::u16string longName(257, u'x');
  // A count that cannot be read or is too large leaves the local computer in place. Once the count
  // is accepted the local computer is dropped, so a bad first entry leaves no names, and a later
  // failure keeps the names read before it. A length may be 1 to 256 units, and a name without its
  // NUL is still taken.
  const Row rows[] = {
      {"huge count", U32(0xFFFFFFFFu) + Entry(u"a"), true, {local}},
      {"count over the limit", U32(10001), true, {local}},
      {"huge length", U32(2) + Entry(u"a") + U32(0x7FFFFFFFu), true, {"a"}},
      {"name of 257 units", U32(1) + U32(257) + Wide(longName), true, {}},
      {"name of 256 units", U32(1) + U32(256) + Wide(std::u16string(256, u'y')), false,
       {std::string(256, 'y')}},
      {"length 0", U32(1) + U32(0), true, {}},
      {"no NUL", U32(1) + U32(4) + Wide(u"SRV1"), false, {"SRV1"}},
      {"short name", U32(1) + U32(5) + Wide(u"SR"), true, {}},
      {"fewer entries than counted", U32(3) + Entry(u"a") + Entry(u"b"), true, {"a", "b"}},
      {"short count", std::string("\x01\x00", 2), true, {local}},
  };
  for (const Row& row : rows) {
    Document d;
    const HRESULT hr = d.Load(row.bytes);
    EXPECT_EQ(FAILED(hr), row.fails) << row.name;
    EXPECT_EQ(d.Names(), row.names) << row.name;
  }
}

// A stream that takes a given number of bytes and then fails.
class FullStream final : public qm::ComObject<IStream> {
 public:
  explicit FullStream(ULONG room) : m_room(room) {}
  HRESULT Read(void*, ULONG, ULONG* read) override { return *read = 0, S_FALSE; }
  HRESULT Write(const void*, ULONG cb, ULONG* written) override {
    // A write either fits whole or takes nothing and fails, and a failed write leaves the
    // remaining room as it was.
    if (cb > m_room) return *written = 0, STG_E_MEDIUMFULL;
    m_room -= cb;
    return *written = cb, S_OK;
  }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER) override { return S_OK; }

 private:
  ULONG m_room;
};

TEST(ConsoleFile, SaveReportsTheFirstFailedWrite) {
  Document d;
  ASSERT_EQ(d.Load(U32(2) + Entry(u"a") + Entry(u"b")), S_OK);
  // The two entries need 20 bytes: 4 for the count and 8 for each computer. Room for 4, 8 or 12
  // ends exactly after the count, the first length and the first entry, and 17 falls three bytes
  // short of the end. The 24 below is enough.
  for (ULONG room : {0u, 4u, 8u, 12u, 17u}) {
    CComPtr<IStream> stream = qm::MakeComObject<FullStream>(room);
    EXPECT_EQ(d.persist()->Save(stream, FALSE), STG_E_MEDIUMFULL) << room;
  }
  CComPtr<IStream> enough = qm::MakeComObject<FullStream>(24);
  EXPECT_EQ(d.persist()->Save(enough, FALSE), S_OK);
}

TEST(ConsoleFile, DeletingAComputerMakesTheConsoleDirty) {
  qm::ui::testing::UiTestEnvironment ui;
  Document d;
  ASSERT_EQ(d.Load(U32(2) + Entry(u"a") + Entry(u"b")), S_OK);
  EXPECT_EQ(d.persist()->IsDirty(), S_FALSE);
  // Borrowed from the root's list. The confirmed delete takes the computer out of that list, so
  // the pointer is not used after it.
  CIDSItemComputer* a = d.ids()->Root()->Computers()[0].get();
  // Declined: nothing removed, nothing to save.
  EXPECT_EQ(a->Notify(MMCN_DELETE, 0, 0, d.data, nullptr, CCT_SCOPE), S_FALSE);
  EXPECT_EQ(d.persist()->IsDirty(), S_FALSE);
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(a->Notify(MMCN_DELETE, 0, 0, d.data, nullptr, CCT_SCOPE), S_OK);
  EXPECT_EQ(d.Names(), std::vector<std::string>{"b"});
  EXPECT_EQ(d.persist()->IsDirty(), S_OK);
  d.Save();
  // Document::Save passes TRUE for the clear-dirty argument, and the console is still expected to
  // report itself as changed.
  EXPECT_EQ(d.persist()->IsDirty(), S_OK);
}

}  // namespace
