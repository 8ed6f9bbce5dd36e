#include "Common/foundation/CSmtpMail.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/mail_encoding.h"
#include "platform/base/text.h"

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kBoundaryAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kBoundaryLength = 21;
constexpr std::size_t kMaxReply = 2047;
constexpr int kHostNameSize = 1024;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return out;
}

// A line that announces the server's size limit: "250", "-" or " ", "size ".
void ParseSizeLimit(const std::string& reply, std::uint32_t* limit) {
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    const std::string_view line(reply.data() + start, end - start);
    if (line.size() > 9 && line.substr(0, 3) == "250" && (line[3] == '-' || line[3] == ' ') &&
        line.substr(4, 5) == "size ") {
      const unsigned long value = std::strtoul(std::string(line.substr(9)).c_str(), nullptr, 10);
      if (value > 0 && value <= 0xFFFFFFFFul) {
        *limit = static_cast<std::uint32_t>(value);
      }
    }
    start = end + 1;
  }
}

// A command line must not carry a line break before its own CR LF: a break
// inside would start a second command.
bool HasInnerLineBreak(const std::string& line) {
  const std::size_t body = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0
                               ? line.size() - 2
                               : line.size();
  return line.find_first_of("\r\n") < body;
}

}  // namespace

CSmtpMail::CSmtpMail() = default;
CSmtpMail::~CSmtpMail() = default;

void CSmtpMail::SetSender(const char* sender) { m_sender = sender != nullptr ? sender : ""; }
void CSmtpMail::SetServer(const char* server) { m_server = server != nullptr ? server : ""; }
void CSmtpMail::SetSubject(const char* subject) { m_subject = subject != nullptr ? subject : ""; }
void CSmtpMail::AppendBody(const char* text) { m_body.append(text); }
void CSmtpMail::SetJobId(std::uint32_t jobId) { m_jobId = jobId; }
void CSmtpMail::SetPort(const char* port) { m_portSetting = port != nullptr ? port : ""; }

void CSmtpMail::AddRecipient(const char* recipient) {
  if (recipient == nullptr) {
    return;
  }
  if (!m_recipients.empty()) {
    m_recipients += ',';
  }
  m_recipients += recipient;
}

std::vector<std::string> CSmtpMail::ParseRecipients(const std::string& recipients) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= recipients.size()) {
    std::size_t end = recipients.find(',', start);
    if (end == std::string::npos) end = recipients.size();
    std::string piece(qm::TrimAsciiSpace(std::string_view(recipients).substr(start, end - start)));
    if (piece.size() > 2 && piece.front() == '"' && piece.back() == '"') {
      piece = piece.substr(1, piece.size() - 2);
    }
    if (!piece.empty()) {
      out.push_back(piece);
    }
    start = end + 1;
  }
  return out;
}

CSmtpMail::MailTime CSmtpMail::LocalMailTime() {
  MailTime t;
  t.seconds = std::time(nullptr);
  localtime_r(&t.seconds, &t.local);
  t.utcOffsetMinutes = static_cast<int>(t.local.tm_gmtoff / 60);
  return t;
}

unsigned CSmtpMail::Send() {
  m_port = m_portSetting;
  m_envelopeSender = m_sender;
  if (ParseRecipients(m_recipients).empty()) {
    g_Logger.logEvent(0, "%u No destination addresses specified! (nothing to do)", m_jobId);
    return kNoRecipients;
  }
  if (m_sender.empty()) {
    g_Logger.logEvent(0, "%u Can't send mail. No \"User ID\" specified!", m_jobId);
    return kNoSender;
  }
  if (m_server.empty()) {
    g_Logger.logEvent(0, "%u Can't send mail. No \"SMTP server\" specified!\r\n", m_jobId);
    return kNoServer;
  }
  const int result = send_email();
  return static_cast<unsigned>(result < 0 ? -result : result);
}

int CSmtpMail::send_email() {
  if (m_server.empty()) {
    return -26;
  }
  BuildMessage();
  int result = OpenConnection();
  if (result == 0) {
    result = Handshake();
  }
  if (result == 0) {
    const int sent = sendDotStuffed(m_message.view());
    if (sent != 0) {
      result = sent;
    } else if (ReadReply() != 250) {
      Fail(Format("Message not accepted by server.\n%s\n", m_lastReply.c_str()));
      result = -24;
    } else {
      Quit();
    }
  }
  if (m_handle != nullptr) {
    const int closed = gensock_close(m_handle);
    if (closed != 0) {
      ReportError("gensock_close", closed, "");
    }
    m_handle = nullptr;
  }
  g_Logger.logEvent(0, "%u send_email exit with return code %d", m_jobId, result);
  return result;
}

void CSmtpMail::BuildMessage() {
  const MailTime now = m_now ? m_now() : LocalMailTime();
  std::minstd_rand seeded(static_cast<std::uint32_t>(now.seconds));
  m_boundary.clear();
  for (std::size_t i = 0; i < kBoundaryLength; ++i) {
    const std::uint32_t draw = m_random ? m_random() : static_cast<std::uint32_t>(seeded());
    m_boundary += kBoundaryAlphabet[draw % 62];
  }

  m_message.clear();
  const std::tm& t = now.local;
  const int offset = now.utcOffsetMinutes;
  const int magnitude = offset < 0 ? -offset : offset;
  // The sign is written on its own: a zone of -00:30 keeps its "-".
  m_message.append(Format("Date: %s, %.2d %s %.4d %.2d:%.2d:%.2d %c%02d%02d\r\n",
                          kWeekdays[(t.tm_wday % 7 + 7) % 7], t.tm_mday,
                          kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                          t.tm_sec, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60));
  m_message.append("From: " + encodeHeaderWord(m_sender, m_charset) + "\r\n");
  if (!m_subject.empty()) {
    m_message.append("Subject: " + encodeHeaderWord(m_subject, m_charset));
    m_message.append("\r\n");
  }
  m_message.append("To: " + encodeHeaderWord(m_recipients, m_charset) + "\r\n");
  static const char* const kPriorities[] = {"X-Priority: 5\r\nImportance: Low\r\n",
                                            "X-Priority: 3\r\nImportance: Normal\r\n",
                                            "X-Priority: 1\r\nImportance: High\r\n"};
  if (m_priority >= 0 && m_priority <= 2) m_message.append(kPriorities[m_priority]);
  if (!m_copyRecipients.empty()) {
    m_message.append("Cc: " + encodeHeaderWord(m_copyRecipients.view(), m_charset) + "\r\n");
  }
  if (m_charset.empty()) {
    m_charset = "UTF-8";
  }
  m_message.append("MIME-Version: 1.0\r\n");
  m_message.append("Content-Type: Multipart/Mixed; boundary=\"RMMailBoundary-" + m_boundary +
                   "\"\r\n\r\n");
  if (!m_body.empty()) {
    m_message.append("--RMMailBoundary-" + m_boundary);
    m_message.append(
        Format("\r\nContent-Transfer-Encoding: BASE64\r\nContent-Type: text/plain; charset=%s\r\n",
               m_charset.c_str()));
    m_message.append(base64BodyLines(m_body.view()));
    m_message.append("\r\n--RMMailBoundary-" + m_boundary + "--\r\n");
  }
}

int CSmtpMail::OpenConnection() {
  const char* port = m_port.empty() ? "25" : m_port.c_str();
  const int connected = gensock_connect(m_server.c_str(), port, &m_handle);
  if (connected != 0) {
    ReportError("gensock_connect", connected, m_server.c_str());
    return -2;
  }
  gensock_set_wait(m_handle, m_replyWait);
  char name[kHostNameSize] = {};
  const int named = gensock_gethostname(name, kHostNameSize);
  if (named != 0) {
    ReportError("gensock_gethostname", named, "");
    return -3;
  }
  m_localHost = name;
  return 0;
}

int CSmtpMail::Handshake() {
  if (ReadReply() != 220) {
    Fail("SMTP server error");
    return -7;
  }
  const std::string& greetingName = m_greetingName.empty() ? m_localHost : m_greetingName;
  if (SendLine("EHLO " + greetingName + "\r\n") != 0) {
    return -8;
  }
  if (ReadReply() != 250) {
    if (SendLine("HELO " + greetingName + "\r\n") != 0) {
      return -9;
    }
    if (ReadReply() != 250) {
      Fail(Format("SMTP server error.\r\n%s\r\n", m_lastReply.c_str()));
      return -10;
    }
  }
  if (m_authenticate > 0) {
    const int authenticated = Authenticate();
    if (authenticated != 0) {
      return authenticated;
    }
  }
  if (SendLine("MAIL From: " + m_envelopeSender + "\r\n") != 0) {
    return -19;
  }
  if (ReadReply() != 250) {
    Fail(
        Format("The mail server doesn't like the sender name %s.\r\n%s\r\nHave you set your mail "
               "address correctly?",
               m_envelopeSender.c_str(), m_lastReply.c_str()));
    return -20;
  }
  for (const std::string& recipient : ParseRecipients(m_recipients)) {
    SendLine("RCPT To: <" + recipient + ">\r\n");
    const int code = ReadReply();
    if (code != 250 && code != 251) {
      Fail(Format(
          "The mail server doesn't like the name %s.\r\n%s\r\nHave you set recipients correctly?",
          recipient.c_str(), m_lastReply.c_str()));
      return -21;
    }
  }
  if (SendLine("DATA\r\n") != 0) {
    return -22;
  }
  if (ReadReply() != 354) {
    Fail(Format("Mail server error accepting message data.\r\n%s\r\n", m_lastReply.c_str()));
    return -23;
  }
  return 0;
}

int CSmtpMail::Authenticate() {
  g_Logger.logEvent(0, "%u Try AUTH LOGIN\r\n", m_jobId);
  if (SendLine("AUTH LOGIN\r\n", true) != 0) {
    return -11;
  }
  int code = ReadReply();
  if (code < 0) {
    g_Logger.logEvent(0, "%u Authorization failed with response code = %d", m_jobId, code);
    return -13;
  }
  if (code == 334) {
    if (SendLine(base64Encode(m_authUser) + "\r\n", true) != 0) {
      return -15;
    }
    code = ReadReply();
    if (code < 0) {
      g_Logger.logEvent(0, "%u Authorization failed with response code = %d", m_jobId, code);
      return -13;
    }
    if (code != 334) {
      g_Logger.logEvent(0, "%u The mail server did not accept LOGIN name.\r\n%s", m_jobId,
                        m_lastReply.c_str());
      return -14;
    }
    if (SendLine(base64Encode(m_authPassword) + "\r\n", true) != 0) {
      return -17;
    }
    code = ReadReply();
    if (code == 535) {
      g_Logger.logEvent(0, "%u The mail server authorization failed.\r\n%s", m_jobId,
                        m_lastReply.c_str());
      return -14;
    }
    if (code == 235) {
      return 0;
    }
    if (code < 0) {
      g_Logger.logEvent(0, "%u Authorization failed with response code = %d", m_jobId, code);
      return -13;
    }
    Fail(Format("The mail server did not accept authorization.\r\n%s\r\n", m_lastReply.c_str()));
    return -18;
  }

  g_Logger.logEvent(0, "%u Try AUTH PLAIN", m_jobId);
  std::string plain;
  plain += '\0';
  plain += m_authUser;
  plain += '\0';
  plain += m_authPassword;
  if (SendLine("AUTH PLAIN " + base64Encode(plain) + "\r\n", true) != 0) {
    return -12;
  }
  code = ReadReply();
  if (code < 0) {
    g_Logger.logEvent(0, "%u Authorization failed with response code = %d", m_jobId, code);
    return -13;
  }
  if (code == 535) {
    g_Logger.logEvent(0, "%u The mail server authorization failed.\r\n%s", m_jobId,
                      m_lastReply.c_str());
    return -14;
  }
  if (code == 500) {
    g_Logger.logEvent(0, "%u The mail server did not require authorization.\r\n%s", m_jobId,
                      m_lastReply.c_str());
  }
  if (code == 235) {
    return 0;
  }
  Fail(Format("The mail server did not accept authorization.\r\n%s\r\n", m_lastReply.c_str()));
  return -14;
}

int CSmtpMail::ReadReply() {
  std::string reply;
  bool havePending = false;
  char pending = 0;
  for (;;) {
    // One line: its length and fourth character decide whether more follow.
    std::size_t lineLength = 0;
    char fourth = 0;
    for (;;) {
      char c = 0;
      if (havePending) {
        c = pending;
        havePending = false;
      } else {
        const int rc = gensock_getchar(m_handle, false, &c);
        if (rc != 0) {
          ReportError("gensock_getchar", rc, "");
          return -5;
        }
      }
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (reply.size() < kMaxReply) {
        reply += c;
      }
      if (++lineLength == 4) {
        fourth = c;
      }
      if (c == '\n') {
        break;
      }
    }
    if (fourth == '-') {
      continue;
    }
    if (gensock_getchar(m_handle, true, &pending) == 0) {
      havePending = true;
      continue;
    }
    break;
  }
  ParseSizeLimit(reply, &m_sizeLimit);
  if (m_trace) {
    g_Logger.logEvent(0, "%u <<<getline<<< %s", m_jobId, reply.c_str());
  }
  m_lastReply = reply;
  return std::atoi(reply.c_str());
}

int CSmtpMail::SendLine(const std::string& line, bool secret) {
  if (HasInnerLineBreak(line)) {
    g_Logger.logEvent(0, "%u %s", m_jobId, "A command with a line break inside was not sent.");
    return -5;
  }
  if (m_trace && !secret) {
    g_Logger.logEvent(0, "%u  >>>putline>>> %s", m_jobId, line.c_str());
  }
  const int rc = gensock_put_data(m_handle, line.data(), line.size());
  if (rc != 0) {
    ReportError(
        rc == GENSOCK_ERR_NOT_CONNECTED ? "Server has closed the connection" : "gensock_put_data",
        rc, "");
    return -5;
  }
  return 0;
}

void CSmtpMail::Quit() {
  if (SendLine("QUIT\r\n") == 0) {
    ReadReply();
  }
}

int CSmtpMail::Fail(const std::string& text) {
  g_Logger.logEvent(0, "%u %s", m_jobId, text.c_str());
  Quit();
  return 0;
}

void CSmtpMail::ReportError(const char* operation, int code, const char* host) {
  const char* format = gensock_error_text(code);
  if (format == nullptr) {
    g_Logger.logEvent(0, "%u error %d in function '%s'", m_jobId, code, operation);
    return;
  }
  // The table's texts take the job number and, for 4007, the host.
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format, m_jobId, host != nullptr ? host : "");
#pragma GCC diagnostic pop
  g_Logger.logEvent(0, "%s", text);
}

int CSmtpMail::sendDotStuffed(std::string_view text) {
  const std::string stuffed = dotStuff(text);
  const int rc = gensock_put_data_buffered(m_handle, stuffed.data(), stuffed.size());
  if (rc != 0) {
    return rc;
  }
  return gensock_put_data_flush(m_handle);
}
