#include "platform/com/rpc/pam_auth.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/trusted_files.h"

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

// The PAM folder and its service file, when only root or the service's
// account can have made them (qm::OpenTrusted, the folder chain included):
// the folder's descriptor, which PAM is then given as its folder
// ("/proc/self/fd/N"), so it reads the file that was checked. -1 otherwise.
int TrustedConfFolder(const std::string& path) {
  qm::TrustedPath folder = qm::OpenTrusted(path, qm::TrustedKind::kFolder, nullptr);
  if (!folder) return -1;
  const int file = ::openat(folder.fd(), "quillmarch", O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const bool trusted =
      file >= 0 && qm::IsTrustedDescriptor(file, qm::TrustedKind::kFile, "quillmarch", nullptr);
  if (file >= 0) ::close(file);
  if (!trusted) return -1;
  return ::dup(folder.fd());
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
  const int folder = confDir.empty() ? -1 : TrustedConfFolder(confDir);
  const bool ownFolder = folder >= 0;
  if (!confDir.empty() && !ownFolder)
    ::syslog(LOG_AUTHPRIV | LOG_WARNING,
             "quillmarch rpc: PAM folder %s ignored: not a folder and service file of root or "
             "this user closed to others",
             confDir.c_str());
  Credentials credentials{&user, password};
  const pam_conv conversation{Converse, &credentials};
  pam_handle_t* handle = nullptr;
  const std::string folderName = "/proc/self/fd/" + std::to_string(folder);
  int rc = !ownFolder ? ::pam_start("quillmarch", user.c_str(), &conversation, &handle)
                      : ::pam_start_confdir("quillmarch", user.c_str(), &conversation,
                                            folderName.c_str(), &handle);
  if (rc == PAM_SUCCESS) rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (handle) ::pam_end(handle, rc);
  if (ownFolder) ::close(folder);
  WipeText(password);
  return rc == PAM_SUCCESS ? S_OK : E_ACCESSDENIED;
}

}  // namespace qm::com::rpc
