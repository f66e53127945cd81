#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "base/secret_bytes.h"
#include "platform/authorization/authorization_services.h"

#ifndef TRD_PAM_CONFDIR
#error "TRD_PAM_CONFDIR is set by the build"
#endif

namespace trd::platform::authorization {

namespace {

void Discard(pam_response* answers, int count) {
  for (int i = 0; i < count; ++i) {
    if (answers[i].resp == nullptr) continue;
    base::SecureZero(answers[i].resp, std::strlen(answers[i].resp));
    std::free(answers[i].resp);
  }
  std::free(answers);
}

// Answers every hidden prompt with the password; a prompt for anything else (the user was
// named at the start) ends the conversation. PAM frees the answers.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      Discard(answers, count);
      return PAM_CONV_ERR;
    }
    if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;
    answers[i].resp = ::strdup(password->c_str());
    if (answers[i].resp == nullptr) {
      Discard(answers, count);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

}  // namespace

bool AuthorizationStore::CheckPassword(const std::string& user, const std::string& password) {
  pam_conv conversation{Converse, const_cast<std::string*>(&password)};
  pam_handle_t* handle = nullptr;
  if (::pam_start_confdir("trd-authorization", user.c_str(), &conversation, TRD_PAM_CONFDIR,
                          &handle) != PAM_SUCCESS) {
    return false;
  }
  int rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  ::pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace trd::platform::authorization
