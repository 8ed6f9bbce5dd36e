// Sends one plain-text e-mail through an SMTP server: builds a MIME message
// with one base64 text part, runs the SMTP dialogue (EHLO or HELO, optional
// AUTH LOGIN or AUTH PLAIN, MAIL, RCPT per recipient, DATA), sends the
// message dot-stuffed and ends with QUIT.
//
// Every message the sender logs begins with the job number and goes to
// g_Logger as an information entry. With the trace flag set, every command
// and every reply is logged, except the AUTH commands and the credentials
// (never logged in any form) and the message itself.
//
// One object serves one mail on one thread; objects on several threads may
// send at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "Common/foundation/gensock.h"
#include "Common/foundation/text_buffer.h"

class CSmtpMail {
 public:
  // Results of Send beyond |send_email|'s step codes: nothing to send.
  static constexpr unsigned kNoServer = 26;
  static constexpr unsigned kNoRecipients = 27;
  static constexpr unsigned kNoSender = 28;

  // The local time of the Date line and its offset from UTC.
  struct MailTime {
    std::time_t seconds = 0;  // seeds the boundary's random source
    std::tm local{};
    int utcOffsetMinutes = 0;
  };

  CSmtpMail();
  ~CSmtpMail();
  CSmtpMail(const CSmtpMail&) = delete;
  CSmtpMail& operator=(const CSmtpMail&) = delete;

  void SetSender(const char* sender);
  void SetServer(const char* server);
  // Appends to the recipients, with "," before it unless the list was empty.
  void AddRecipient(const char* recipient);
  void SetSubject(const char* subject);
  void AppendBody(const char* text);
  void SetJobId(std::uint32_t jobId);
  // The port Send uses ("25" unless set).
  void SetPort(const char* port);

  // Sends the mail: 0 on success; 26, 27 or 28 when the server, the
  // recipients or the sender are missing (nothing is sent); otherwise the
  // absolute value of send_email's result.
  unsigned Send();

  // The whole exchange: 0, a negative step code, or a socket-layer code when
  // sending the message text failed.
  int send_email();

  // Builds the message into the message buffer.
  void BuildMessage();
  const text_buffer& GetMessage() const { return m_message; }
  std::uint32_t GetSizeLimit() const { return m_sizeLimit; }
  const std::string& GetLastReply() const { return m_lastReply; }

  // The recipients text cut at ",", trimmed, unquoted, empty pieces dropped.
  static std::vector<std::string> ParseRecipients(const std::string& recipients);

  // Test seams: the clock of the Date line (and the boundary's seed), the
  // random source of the boundary (by default a generator seeded with the
  // clock's seconds) and the wait for each reply.
  void SetTimeSource(std::function<MailTime()> now) { m_now = std::move(now); }
  void SetRandomSource(std::function<std::uint32_t()> random) { m_random = std::move(random); }
  void SetReplyWait(std::chrono::milliseconds wait) { m_replyWait = wait; }
  static MailTime LocalMailTime();

  // Members a caller may set.
  int m_authenticate = 0;  // above 0: authenticate
  std::string m_authUser;
  std::string m_authPassword;
  text_buffer m_copyRecipients;  // the Cc list
  std::string m_charset;         // empty: "UTF-8"
  std::string m_greetingName;    // used in EHLO/HELO instead of the host name
  bool m_trace = true;
  // 0 low, 1 normal, 2 high (X-Priority and Importance lines); any other
  // value writes neither.
  int m_priority = -1;

 private:
  int OpenConnection();
  int Handshake();
  int Authenticate();
  int ReadReply();
  int SendLine(const std::string& line, bool secret = false);
  void Quit();
  int Fail(const std::string& text);
  void ReportError(const char* operation, int code, const char* host);
  int sendDotStuffed(std::string_view text);

  std::string m_sender;
  std::string m_server;
  std::string m_port;
  std::string m_portSetting = "25";
  std::uint32_t m_jobId = 0;
  socktag m_handle = nullptr;
  std::string m_envelopeSender;
  std::string m_subject;
  text_buffer m_body;
  text_buffer m_message;
  std::uint32_t m_sizeLimit = 0;
  std::string m_localHost;
  std::string m_lastReply;
  std::string m_recipients;
  std::string m_boundary;

  std::function<MailTime()> m_now;
  std::function<std::uint32_t()> m_random;
  std::chrono::milliseconds m_replyWait{120000};
};
