/*
 * Sends alerts to pagers through a carrier's web pages or its mail gateway. SendPagerJob looks up
 * the carrier, and a mail server in its entry decides the route: with one, the job becomes a
 * MailJob for the caller's sendMail; without one, BuildPagerPost fills the carrier's form text and
 * an SmsGateway posts it. PagerBurst stands apart from this and only limits how often alerts go
 * out.
 */
#include "vettor/alert_pager.h"

#include <utility>

#include "Common/rules/xml_text.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/class_registry.h"
#include "platform/com/unknown.h"

// Each %s takes the next text and the first %d takes the count; "%%" gives one percent sign. With
// texts {"555"} and count 3, "to=%s&n=%d" becomes "to=555&n=3". Placeholders with nothing left to
// fill them are copied as they stand, and inserted text is not scanned again, so a percent sign in
// a message is harmless.
std::string FillCarrierText(const std::string& format, const std::vector<std::string>& texts,
                            std::optional<int> count) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const char n = i + 1 < format.size() ? format[i + 1] : '\0';
    if (c == '%' && n == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && n == 's' && next < texts.size()) {
      out += texts[next++];
      ++i;
    } else if (c == '%' && n == 'd' && count) {
      out += std::to_string(*count);
      count.reset();
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

PagerPost BuildPagerPost(const PagingCarrier& carrier, const std::string& number, std::string message) {
  std::string to = number;
  const std::string from = carrier.need_from ? number : std::string();
  const std::size_t max = carrier.count_max > 0 ? static_cast<std::size_t>(carrier.count_max) : 0;
  // The sender's number uses up part of the limit. With count_max 160 and a number of 10 digits
  // the message is cut to 150 characters; a limit of zero or less leaves no message.
  if (message.size() + from.size() > max) message.resize(max > from.size() ? max - from.size() : 0);
  const int length = static_cast<int>(message.size() + from.size());
  // The form carries either the characters left or the characters used: for a total of 100 out of
  // 160 that is 60 or 100.
  const int count = carrier.count_sub ? carrier.count_max - length : length;
  // Ten characters such as 5551234567 become 555-123-4567; other lengths stay unchanged. The
  // sender's copy was taken earlier and keeps its plain form.
  if (carrier.format_to && to.size() == 10) to = to.substr(0, 3) + "-" + to.substr(3, 3) + "-" + to.substr(6);
  PagerPost p;
  p.post = FillCarrierText(carrier.post, {to, from, message}, count);
  if (!carrier.url2.empty()) p.post2 = FillCarrierText(carrier.post2, {to, message}, std::nullopt);
  return p;
}

std::string MailGatewayRecipient(const std::string& number, const std::string& mailServer) {
  std::string digits;
  for (const char c : number) {
    // Only spaces, hyphens and tabs are dropped; other characters, such as a plus sign, remain.
    if (c != ' ' && c != '-' && c != '\t') digits += c;
  }
  return digits + "@" + mailServer;
}

// Once the opening phase is over, a true answer resets the counter to 0, the next 20 calls answer
// false and the one after them answers true.
bool PagerBurst::Take() {
  if (m_counter > 2) m_firstAlerts = false;
  if (!m_firstAlerts && m_counter < 20) {
    ++m_counter;
    return false;
  }
  m_counter = m_firstAlerts ? m_counter + 1 : 0;
  return true;
}

std::string PagerAlertText(const char* intrusion) {
  return std::string("Quillmarch NX Alert. ") + " Time:" + fnGetXmlValueSz(intrusion, "Time", true) +
         " Server IP:" + fnGetXmlValueSz(intrusion, "ServerIP", true);
}

std::string PagerTestText(bool on) {
  return std::string("This is a test message from Quillmarch NX Alerts by pager") + (on ? "  on" : "  off");
}

namespace {

class HelperSmsGateway : public SmsGateway {
 public:
  explicit HelperSmsGateway(CComPtr<ISMSSender> s) : m_s(std::move(s)) {}
  HRESULT Init() override { return m_s->Init(); }
  HRESULT NavigateURL(const std::string& url, const std::string& post, const std::string& refer) override {
    // The temporary strings live until the call returns.
    return m_s->NavigateURL(_bstr_t(url.c_str()), _bstr_t(post.c_str()), _bstr_t(refer.c_str()));
  }
  HRESULT Close() override { return m_s->Close(); }

 private:
  CComPtr<ISMSSender> m_s;
};

}  // namespace

// Answers null when the helper is not registered or cannot be created, and SendPagerJob then ends
// without sending.
std::unique_ptr<SmsGateway> MakeSmsGateway() {
  CLSID clsid{};
  if (FAILED(qm::com::ClsidFromProgId(fshelpers::kSMSSenderProgId, &clsid))) return nullptr;
  CComPtr<ISMSSender> sender;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_ISMSSender,
                              reinterpret_cast<void**>(&sender))) ||
      !sender) {
    return nullptr;
  }
  return std::make_unique<HelperSmsGateway>(std::move(sender));
}

void SendPagerJob(const PagerJob& job, const std::string& carrierFile,
                  const std::function<std::unique_ptr<SmsGateway>()>& makeGateway,
                  const std::function<void(MailJob)>& sendMail) {
  std::vector<PagingCarrier> carriers;
  loadPagingCarriers(carriers, carrierFile);
  // The carrier is an index into the list just loaded, so its meaning depends on the order in the
  // file. The sign is tested before the cast, which would turn -1 into a huge index.
  if (job.carrier < 0 || static_cast<std::size_t>(job.carrier) >= carriers.size()) return;
  const PagingCarrier& c = carriers[static_cast<std::size_t>(job.carrier)];
  if (c.mail_server.empty()) {
    const PagerPost p = BuildPagerPost(c, job.number, job.message);
    std::unique_ptr<SmsGateway> gateway = makeGateway ? makeGateway() : nullptr;
    if (!gateway) return;
    gateway->Init();
    gateway->NavigateURL(c.url, p.post, c.url);
    if (!c.url2.empty()) {
      // The second page gets the first page's address as its referrer, as if reached from there.
      gateway->NavigateURL(c.url2, p.post2, c.url);
    }
    gateway->Close();
    return;
  }
  std::string number = job.number;
  const auto b = number.find_first_not_of(" \t");
  number = b == std::string::npos ? std::string() : number.substr(b);
  if (sendMail) {
    // The fields are filled by position and must follow MailJob's order; the port is left at its
    // default.
    sendMail({job.smtp, job.from, MailGatewayRecipient(number, c.mail_server), job.message,
              kNotificationSubject, 1});
  }
}
