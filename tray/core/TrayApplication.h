// The tray program's start-up and its one stop path, without the screen.
//
// Start: open the log "rmapp.log" ("Quillmarch NX Tray Dialog application"),
// make the manager over this computer's name, then start the channel and
// consumer threads, which hand notices to the manager. The program puts its
// listener and icon up between Start's two halves (Open, then Listen).
// Stop: both worker threads end (stop flag and event, joined within a
// bound), then the log closes. The program removes its icon before it calls
// Stop and leaves its event loop with 0 after; the menu's Close and a kind
// 255 notice both take this path.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tray/core/CTrayIconManager.h"
#include "tray/core/NoticeChannel.h"
#include "tray/core/TrayMessages.h"
#include "tray/core/TrayServices.h"

class TrayApplication {
 public:
  static constexpr const char* kLogFile = "rmapp.log";
  static constexpr const char* kLogTitle = "Quillmarch NX Tray Dialog application";

  // computer: this computer's NetBIOS name (empty: read it).
  TrayApplication(tray::TraySystem& system, tray::TrayRemote& remote, tray::TrayPoster& poster,
                  std::string computer = std::string());
  ~TrayApplication();
  TrayApplication(const TrayApplication&) = delete;
  TrayApplication& operator=(const TrayApplication&) = delete;

  // Opens the log and makes the manager.
  void Open();
  // Starts the two worker threads; false when the channel's events could
  // not be made (said in the log and on standard error).
  bool Listen();
  // Ends the workers and closes the log; true when the workers ended within
  // the bound. Safe to call more than once.
  bool Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  CTrayIconManager& Manager() { return *m_manager; }
  NoticeChannel& Channel() { return *m_channel; }
  const std::string& Computer() const { return m_computer; }

 private:
  tray::TraySystem& m_system;
  tray::TrayRemote& m_remote;
  tray::TrayPoster& m_poster;
  std::string m_computer;
  std::unique_ptr<CTrayIconManager> m_manager;
  std::unique_ptr<NoticeChannel> m_channel;
  bool m_stopped = false;
};
