#include "platform/com/unknown.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/variant.h"

namespace {

struct ICounter : IDispatch {
  static constexpr IID iid = {
      0x1D3C8F10, 0x2B7E, 0x4C61, {0x9A, 0x01, 0x5E, 0x33, 0x7B, 0x20, 0xC4, 0x11}};
  using BaseInterface = IDispatch;
  virtual int Next() = 0;
};

struct INamed : IUnknown {
  static constexpr IID iid = {
      0x1D3C8F10, 0x2B7E, 0x4C61, {0x9A, 0x01, 0x5E, 0x33, 0x7B, 0x20, 0xC4, 0x12}};
  virtual const char* Name() = 0;
};

int g_alive = 0;

class Counter final : public qm::ComObject<ICounter, INamed> {
 public:
  Counter() { ++g_alive; }
  ~Counter() override { --g_alive; }
  int Next() override { return ++n_; }
  const char* Name() override { return "counter"; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  int n_ = 0;
};

TEST(Unknown, QueryInterfaceAndLifetime) {
  {
    CComPtr<Counter> obj = qm::MakeComObject<Counter>();
    EXPECT_EQ(g_alive, 1);
    struct Case {
      const IID& iid;
      bool supported;
    };
    const Case cases[] = {
        {IID_IUnknown, true}, {IID_IDispatch, true}, {ICounter::iid, true},
        {INamed::iid, true},  {GUID_NULL, false},
    };
    for (const auto& c : cases) {
      void* p = reinterpret_cast<void*>(1);
      EXPECT_EQ(obj->QueryInterface(c.iid, &p), c.supported ? S_OK : E_NOINTERFACE);
      if (c.supported) {
        ASSERT_NE(p, nullptr);
        static_cast<IUnknown*>(p)->Release();
      } else {
        EXPECT_EQ(p, nullptr);
      }
    }
    CComPtr<INamed> named = CComPtr<INamed>::QueryFrom(obj->GetUnknown());
    ASSERT_TRUE(named);
    EXPECT_STREQ(named->Name(), "counter");
    CComPtr<ICounter> counter;
    ASSERT_EQ(named.QueryInterface(&counter), S_OK);
    EXPECT_EQ(counter->Next(), 1);
    EXPECT_EQ(obj->AddRef(), 4u);  // obj, named, counter and this one
    EXPECT_EQ(obj->Release(), 3u);

    // A VARIANT holding the object keeps it alive and converts between the two kinds.
    _variant_t v(static_cast<IDispatch*>(counter));
    _variant_t unk;
    ASSERT_EQ(VariantChangeType(&unk, &v, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(unk.vt, VT_UNKNOWN);
    obj = nullptr;
    named = nullptr;
    counter = nullptr;
    EXPECT_EQ(g_alive, 1);
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(Unknown, AtomicCountAcrossThreads) {
  CComPtr<Counter> obj = qm::MakeComObject<Counter>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([p = obj.get()] {
      for (int i = 0; i < 10000; ++i) {
        CComPtr<ICounter> local(p);
        CComPtr<ICounter> copy = local;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(obj->AddRef(), 2u);
  obj->Release();
  obj.Release();
  EXPECT_EQ(g_alive, 0);
}

TEST(Unknown, OutArgumentSlot) {
  CComPtr<ICounter> p = qm::MakeComObject<Counter>().get();
  CComPtr<ICounter> other;
  ICounter** slot = &other;
  EXPECT_EQ(*slot, nullptr);
  ASSERT_EQ(p.CopyTo(slot), S_OK);
  EXPECT_EQ(other.get(), p.get());
  ICounter* raw = other.Detach();
  CComPtr<ICounter> owner;
  owner.Attach(raw);
  EXPECT_EQ(owner.get(), p.get());
  owner.Release();
  p.Release();
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
