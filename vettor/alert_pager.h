// Pager and SMS alerts: the burst limit, the carrier's post texts, the
// gateways (HTTP through QVXFSHelpers.SMSSender, or mail to the number).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "platform/base/hresult.h"
#include "vettor/alert_mail.h"

struct PagerJob {
  int carrier = 0;  // position in the carrier file
  std::string number, message;
  std::string smtp, from;  // for mail gateways
};

// A carrier's post or post2 with its "%s" (and "%d") filled in order and
// "%%" written as "%"; any other "%" stays as it is (never a printf format).
std::string FillCarrierText(const std::string& format, const std::vector<std::string>& texts,
                            std::optional<int> count);

// The HTTP gateway's requests for one message.
struct PagerPost {
  std::string post;   // to the carrier's url
  std::string post2;  // to url2 when the carrier has one
};
PagerPost BuildPagerPost(const PagingCarrier& carrier, const std::string& number, std::string message);

// "123-456 7890" through "txt.example" -> "1234567890@txt.example".
std::string MailGatewayRecipient(const std::string& number, const std::string& mailServer);

// The first three alerts after start are sent, then every 21st; the ones in
// between are dropped.
class PagerBurst {
 public:
  bool Take();

 private:
  int m_counter = 0;
  bool m_firstAlerts = true;
};

// "Quillmarch NX Alert.  Time:<Time> Server IP:<ServerIP>".
std::string PagerAlertText(const char* intrusion);
std::string PagerTestText(bool on);

// The HTTP gateway as the pager uses it (QVXFSHelpers.SMSSender).
class SmsGateway {
 public:
  virtual ~SmsGateway() = default;
  virtual HRESULT Init() = 0;
  virtual HRESULT NavigateURL(const std::string& url, const std::string& post, const std::string& refer) = 0;
  virtual HRESULT Close() = 0;
};
// Creates the helper server's SMSSender; null when it cannot be made.
std::unique_ptr<SmsGateway> MakeSmsGateway();

// One pager message: carriers from carrierFile, then the HTTP gateway (made
// by makeGateway) or a mail through sendMail. An unknown carrier, a missing
// file or no gateway sends nothing.
void SendPagerJob(const PagerJob& job, const std::string& carrierFile,
                  const std::function<std::unique_ptr<SmsGateway>()>& makeGateway,
                  const std::function<void(MailJob)>& sendMail);
