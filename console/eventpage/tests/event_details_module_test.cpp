// The snap-in registers the event-details page and the adder class over the
// retrain window when it is loaded, and takes them back when it is unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "platform/com/rpc/activation.h"
#include "platform/ui/html_pages.h"

namespace {

TEST(EventDetailsModule, TheSnapInRegistersThePageWhileItIsLoaded) {
  const char* address = "res:///opt/quillmarch/lib/QVXFSHelpers.so/EVENTDETAILS.HTM";
  ASSERT_FALSE(qm::ui::IsHtmlPageRegistered(address));
  void* module = ::dlopen(QM_PILOTDECK_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_TRUE(qm::ui::IsHtmlPageRegistered(address));
  CComPtr<IDispatch> adder;
  EXPECT_EQ(CoCreateInstance(CLSID_Add2TrainDb, nullptr, CLSCTX_ALL, IID_IDispatch,
                             reinterpret_cast<void**>(&adder)),
            S_OK);
  adder.Release();
  EXPECT_EQ(::dlclose(module), 0);
  // Unloaded (glibc keeps a library with unique symbols loaded: then the
  // page simply stays).
  if (void* still = ::dlopen(QM_PILOTDECK_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    ::dlclose(still);
  } else {
    EXPECT_FALSE(qm::ui::IsHtmlPageRegistered(address));
  }
}

}  // namespace
