/*
 * Ties the tray's parts together in order: Open must come before Listen, which uses the channel
 * and manager made there. Listen gives the channel a raw pointer to the manager, so Stop ends the
 * threads before it frees either.
 */
#include "tray/core/TrayApplication.h"

#include <utility>

#include "Common/foundation/ProLogger.h"
#include "platform/base/machine_names.h"

TrayApplication::TrayApplication(tray::TraySystem& system, tray::TrayRemote& remote, tray::TrayPoster& poster,
                                 std::string computer)
    : m_system(system), m_remote(remote), m_poster(poster), m_computer(std::move(computer)) {
  if (m_computer.empty()) m_computer = qm::ComputerName();
}

TrayApplication::~TrayApplication() { Stop(); }

void TrayApplication::Open() {
  g_Logger.open(kLogFile, kLogTitle, nullptr);
  m_manager = std::make_unique<CTrayIconManager>(m_computer, m_system, m_remote, m_poster);
  m_channel = std::make_unique<NoticeChannel>(m_computer);
}

bool TrayApplication::Listen() {
  CTrayIconManager* manager = m_manager.get();
  return m_channel->Start([manager](const TrayNotice& notice) { manager->DispatchNotice(notice); });
}

bool TrayApplication::Stop(std::chrono::milliseconds bound) {
  if (m_stopped) return true;
  m_stopped = true;
  bool inTime = true;
  if (m_channel) inTime = m_channel->Stop(bound);
  // After a timeout both objects are kept here, because the detached consumer may still be inside
  // DispatchNotice.
  if (inTime) {
    // The consumer thread no longer calls into the manager.
    m_channel.reset();
    m_manager.reset();
  }
  g_Logger.close();
  return inTime;
}
