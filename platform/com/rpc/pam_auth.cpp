#include "platform/com/rpc/pam_auth.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::com::rpc {

namespace {

struct Credentials {
  const std::string* user;
  const std::string* password;
};

// Answers the modules' prompts: hidden prompts get the password, shown ones
// the user name; messages need no answer.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count),
                                                         sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const std::string* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: text = credentials->password; break;
      case PAM_PROMPT_ECHO_ON: text = credentials->user; break;
      default: break;
    }
    if (!text) continue;
    answers[i].resp = ::strndup(text->data(), text->size());
    if (!answers[i].resp) {
      for (int k = 0; k < i; ++k) {
        if (answers[k].resp) explicit_bzero(answers[k].resp, ::strlen(answers[k].resp));
        std::free(answers[k].resp);
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// Only root or this process's user may have made what decides who logs in.
bool OwnedSafely(int fd, bool folder) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

bool TrustedConfFolder(const std::string& path) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  bool trusted = OwnedSafely(folder, true);
  if (trusted) {
    const int file = ::openat(folder, "quillmarch", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    trusted = file >= 0 && OwnedSafely(file, false);
    if (file >= 0) ::close(file);
  }
  ::close(folder);
  return trusted;
}

bool Usable(const std::string& text) {
  return !text.empty() && text.size() <= 1024 && text.find('\0') == std::string::npos;
}

}  // namespace

void WipeText(std::string* text) {
  if (!text->empty()) explicit_bzero(text->data(), text->size());
  text->clear();
}

HRESULT PamCheckPassword(const std::string& user, std::string* password,
                         const std::string& confDir) {
  // PAM takes NUL-terminated texts: a NUL inside would check another text
  // than the one sent.
  if (!Usable(user) || !Usable(*password)) {
    WipeText(password);
    return E_ACCESSDENIED;
  }
  // The folder comes from a setting members of the system's group can
  // change: one that someone else could have written would let them
  // decide who logs in.
  const bool ownFolder = !confDir.empty() && TrustedConfFolder(confDir);
  if (!confDir.empty() && !ownFolder)
    ::syslog(LOG_AUTHPRIV | LOG_WARNING,
             "quillmarch rpc: PAM folder %s ignored: not a folder and service file of root or "
             "this user closed to others",
             confDir.c_str());
  Credentials credentials{&user, password};
  const pam_conv conversation{Converse, &credentials};
  pam_handle_t* handle = nullptr;
  int rc = !ownFolder
               ? ::pam_start("quillmarch", user.c_str(), &conversation, &handle)
               : ::pam_start_confdir("quillmarch", user.c_str(), &conversation, confDir.c_str(),
                                     &handle);
  if (rc == PAM_SUCCESS) rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (handle) ::pam_end(handle, rc);
  WipeText(password);
  return rc == PAM_SUCCESS ? S_OK : E_ACCESSDENIED;
}

}  // namespace qm::com::rpc
