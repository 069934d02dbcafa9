/*
 * Checks a user name and password in one PAM transaction. CheckSystemLogon first has
 * PamServiceConfigured look for the service's file, because PAM applies its "other" service to
 * names it does not know. During pam_authenticate PAM calls back into Converse, which reads the
 * caller's strings through a Credentials pointer. The last PAM code then decides the result, with
 * RefusalCode separating a refused logon from a PAM failure.
 */
#include "platform/logon.h"

#include "platform/files.h"

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string>

namespace plat {

namespace {

// Borrowed pointers: both strings must outlive the PAM handle, since Converse may run until
// pam_end.
struct Credentials {
    const std::string* user;
    const std::string* password;
};

// Answers PAM's prompts: the password for hidden ones, the user name for echoed ones.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
    const auto* creds = static_cast<const Credentials*>(data);
    // PAM releases the array and its answers with free(), hence calloc and strdup. Zeroed entries
    // leave resp null for messages without an answer.
    auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: answer = creds->password->c_str(); break;
        case PAM_PROMPT_ECHO_ON: answer = creds->user->c_str(); break;
        default: break;  // information and error texts need no answer
        }
        if (answer != nullptr) {
            out[i].resp = ::strdup(answer);
            if (out[i].resp == nullptr) {
                // On an error PAM does not take over the array, so the answers made so far are
                // freed here.
                for (int j = 0; j < i; ++j) std::free(out[j].resp);
                std::free(out);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

bool RefusalCode(int rc) {
    switch (rc) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_PERM_DENIED:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool PamServiceConfigured(std::string_view service) {
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
    if (service.empty() || service == "." || service == ".." ||
        service.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return false;
    for (const char* dir : kPamServiceDirs)
        if (FileExistsAt(JoinPath(dir, service))) return true;
    return false;
}

LogonResult CheckSystemLogon(std::string_view service, std::string_view user, std::string_view password) {
    if (!PamServiceConfigured(service)) return LogonResult::kNotAvailable;
    // c_str() stops at a NUL, so "ann\0x" would otherwise be checked as "ann".
    if (user.empty() || user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
        return LogonResult::kRefused;

    const std::string serviceName(service), userName(user);
    std::string secret(password);  // wiped once PAM is done with it
    Credentials creds{&userName, &secret};
    const pam_conv conversation{Converse, &creds};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(serviceName.c_str(), userName.c_str(), &conversation, &handle);
    if (rc != PAM_SUCCESS) {
        if (handle != nullptr) ::pam_end(handle, rc);
        ::explicit_bzero(secret.data(), secret.size());
        return LogonResult::kNotAvailable;
    }
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // Runs only after a successful authentication, so rc keeps the first failure for pam_end and
    // the result.
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, rc);
    ::explicit_bzero(secret.data(), secret.size());
    if (rc == PAM_SUCCESS) return LogonResult::kOk;
    return RefusalCode(rc) ? LogonResult::kRefused : LogonResult::kNotAvailable;
}

}  // namespace plat
