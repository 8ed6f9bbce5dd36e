// Password checks of remote callers through PAM, service "quillmarch"
// (deploy/pam.d/quillmarch in /etc/pam.d/).
//
// A check runs the service's auth and account stacks for one user with the
// given password and nothing else: no prompt reaches anybody, a prompt for
// the user name is answered with the name. It may take seconds (modules
// delay a wrong password), so it never runs on the apartment thread.
// pam_unix can check another user's password only when this process runs
// as root.
#pragma once

#include <string>

#include "platform/base/hresult.h"

namespace qm::com::rpc {

// S_OK when PAM accepts user with *password; E_ACCESSDENIED otherwise
// (unknown user, wrong password, expired or locked account, an empty
// password, PAM itself failing). *password is wiped and emptied in every
// case. confDir non-empty reads the service file from that folder instead
// of /etc/pam.d (pam_start_confdir; tests), but only when the folder and
// its file "quillmarch" are no links, belong to root or this process's user
// and are writable by nobody else; otherwise /etc/pam.d is used and syslog
// says why.
HRESULT PamCheckPassword(const std::string& user, std::string* password,
                         const std::string& confDir);

// Overwrites the bytes of text so they do not linger in freed memory, and
// empties it.
void WipeText(std::string* text);

}  // namespace qm::com::rpc
