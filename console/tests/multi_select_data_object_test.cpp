// The multi-selection's data object on its own: references, interfaces and
// the two formats it serves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "console/MultiSelectDataObject.h"
#include "platform/mmc/stream.h"

namespace {

TEST(MultiSelectDataObject, ReferencesAndInterfaces) {
  // A new object starts with no references: the two successful QueryInterface calls bring the
  // count to 2, and the releases below return 1 and then 0. The raw pointer must not be used after
  // that.
  auto* object = new CDataObject(nullptr);
  IDataObject* data = nullptr;
  EXPECT_EQ(object->QueryInterface(IDataObject::iid, nullptr), E_FAIL);
  ASSERT_EQ(object->QueryInterface(IDataObject::iid, reinterpret_cast<void**>(&data)), S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(data->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(data));
  // Starts as a value that is not null, so the check below shows that a refused interface clears
  // the caller's pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(data->QueryInterface(IStream::iid, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(data->Release(), 0u);
}

TEST(MultiSelectDataObject, Formats) {
  CComPtr<IDataObject> data = qm::MakeComObject<CDataObject>(nullptr);
  // Another format: S_FALSE and the medium as it was.
  FORMATETC other{qm::mmc::ClipboardFormat("some other format"), nullptr, DVASPECT_CONTENT, -1,
                  TYMED_ISTREAM};
  STGMEDIUM medium{};
  // An arbitrary mark; finding it again after the call shows that the medium was not touched.
  medium.tymed = 77;
  EXPECT_EQ(data->GetData(&other, &medium), S_FALSE);
  EXPECT_EQ(medium.tymed, 77u);
  EXPECT_EQ(medium.pstm, nullptr);

  // The private format: this object's address in the caller's stream.
  FORMATETC self{qm::mmc::ClipboardFormat(CCF_MULTI_SELECT_SELF), nullptr, DVASPECT_CONTENT, -1,
                 TYMED_ISTREAM};
  CComPtr<IStream> stream = qm::mmc::CreateMemoryStream();
  STGMEDIUM here{};
  here.tymed = TYMED_ISTREAM;
  here.pstm = stream.get();
  ASSERT_EQ(data->GetDataHere(&self, &here), S_OK);
  // Writing left the position at the end, so the stream must be rewound before the address can be
  // read back.
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::uint64_t address = 0;
  ULONG read = 0;
  stream->Read(&address, sizeof address, &read);
  EXPECT_EQ(read, 8u);
  // The cast goes back to CDataObject first, since the address written is that of the whole object
  // and an interface pointer may differ from it.
  EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(static_cast<CDataObject*>(data.get())));
  EXPECT_EQ(data->GetDataHere(&other, &here), DV_E_FORMATETC);
}

}  // namespace
