/*
 * Keeps a notify handle with a property page and sends change notifications through it.
 */
#include "platform/mmc/property_page.h"

#include <utility>

CSnapInPropertyPage::CSnapInPropertyPage(const qm::ui::DialogTemplate& tmpl, std::string title,
                                         LONG_PTR lNotifyHandle, bool bOwnsHandle)
    : PropertyPage(tmpl, std::move(title)),
      m_lNotifyHandle(lNotifyHandle),
      m_bOwnsHandle(bOwnsHandle) {}

CSnapInPropertyPage::~CSnapInPropertyPage() {
  // A page built with the default bOwnsHandle=false leaves the handle to whoever holds it.
  if (m_bOwnsHandle && m_lNotifyHandle) MMCFreeNotifyHandle(m_lNotifyHandle);
}

HRESULT CSnapInPropertyPage::PropertyChangeNotify(LPARAM param) {
  return MMCPropertyChangeNotify(m_lNotifyHandle, param);
}
