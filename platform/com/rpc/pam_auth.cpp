#include "platform/com/rpc/pam_auth.h"

#include <security/pam_appl.h>
#include <string.h>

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
  Credentials credentials{&user, password};
  const pam_conv conversation{Converse, &credentials};
  pam_handle_t* handle = nullptr;
  int rc = confDir.empty()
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
