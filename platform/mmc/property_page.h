// The property page a snap-in hands the console: a page of the window
// layer's sheet engine that is also the console's HPROPSHEETPAGE, and that
// keeps the notify handle of its sheet.
//
//   auto* page = new CMyPage(handle, /*bOwnsHandle=*/true);
//   return lpProvider->AddPage(page->Create());
//
// The sheet deletes the page when it closes; a page that owns the handle
// frees it then (MMCFreeNotifyHandle).
#pragma once

#include <string>

#include "platform/mmc/export.h"
#include "platform/mmc/mmc.h"
#include "platform/ui/property_sheet.h"

class QM_MMC_API CSnapInPropertyPage : public qm::ui::PropertyPage, public PropertyPageHandle {
 public:
  CSnapInPropertyPage(const qm::ui::DialogTemplate& tmpl, std::string title,
                      LONG_PTR lNotifyHandle = 0, bool bOwnsHandle = false);
  ~CSnapInPropertyPage() override;

  // The page as the console takes it (AddPage).
  HPROPSHEETPAGE Create() { return this; }
  // MMCPropertyChangeNotify through the sheet's handle.
  HRESULT PropertyChangeNotify(LPARAM param);

  LONG_PTR m_lNotifyHandle;
  bool m_bOwnsHandle;
};
