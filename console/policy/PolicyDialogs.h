// The modal dialogs the Threat Management pages open: e-mail and pager
// settings, the global notification filter, the Messenger-service
// recipients and the thresholds of automatic blocking. Each writes back
// only when it ends with OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "platform/ui/dialog.h"

// The three mail texts of the settings record.
class CCEmailDialog : public qm::ui::Dialog {
 public:
  CCEmailDialog(std::string* smtpServer, std::string* fromEmail, std::string* notifyEmail,
                HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::string* m_smtpServer;
  std::string* m_fromEmail;
  std::string* m_notifyEmail;
};

// The pager settings. The combo box shows the carrier names sorted; the
// value kept is the carrier's position in the service's list (-1: none).
class CPagerDialog : public qm::ui::Dialog {
 public:
  CPagerDialog(std::int32_t* carrier, std::string* number, std::string* smtp, std::string* fromEmail,
               const std::vector<PagingCarrier>* carriers, HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::int32_t* m_carrier;
  std::string* m_number;
  std::string* m_smtp;
  std::string* m_fromEmail;
  const std::vector<PagingCarrier>* m_carriers;
};

// The Messenger-service recipients, one row per computer.
class CNetSendDlg : public qm::ui::Dialog {
 public:
  // Longest computer name "Add" takes.
  static constexpr std::size_t kMaxComputerName = 260;

  explicit CNetSendDlg(HWND owner = nullptr);

  // The names joined by ";": filled by the caller, rewritten by OK.
  std::string m_text;

  // The rows a text shows: cut at runs of ";", each piece trimmed of blanks.
  static std::vector<std::string> Split(const std::string& text);
  // The text of rows: adjacent equal names once, joined by ";".
  static std::string Join(const std::vector<std::string>& rows);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnAdd();
  void OnRemove();
};

namespace Policy {

// Which detections raise notifications: its four bits only.
class CNotifyFilterDialog : public qm::ui::Dialog {
 public:
  explicit CNotifyFilterDialog(std::int32_t value, HWND owner = nullptr);
  std::int32_t Value() const { return m_value; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::int32_t m_value;
};

// Automatic blocking: alerts from one address within a time, and when a
// blocked address is released again.
class CBASDialog : public qm::ui::Dialog {
 public:
  static constexpr std::int64_t kMaxCount = 9999;
  static constexpr std::int32_t kMaxRelease = 1000000;

  CBASDialog(std::int64_t* count, std::int64_t* timeDiff, std::int32_t* limitHours,
             std::uint32_t* notify, HWND owner = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  // The release field and its unit are usable only while "Unblock after" is
  // checked; a zero (or, unchecked, a non-number) empties the field.
  void ApplyReleaseRule();

 private:
  std::int64_t* m_count;
  std::int64_t* m_timeDiff;
  std::int32_t* m_limit;
  std::uint32_t* m_notify;
};

}  // namespace Policy
