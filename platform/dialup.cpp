#include "platform/dialup.h"

#include <mutex>
#include <strings.h>

namespace plat {

namespace {

std::mutex& BackendLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<DialupBackend>& Installed() {
    static std::shared_ptr<DialupBackend> backend = std::make_shared<NoDialupBackend>();
    return backend;
}

}  // namespace

long NoDialupBackend::Dial(const DialRequest&, std::function<void(const DialProgress&)>, int* error) {
    if (error != nullptr) *error = 0;  // no service to give an error number
    return 0;
}

std::shared_ptr<DialupBackend> Dialup() {
    std::lock_guard lock(BackendLock());
    return Installed();
}

void SetDialupBackend(std::shared_ptr<DialupBackend> backend) {
    std::lock_guard lock(BackendLock());
    Installed() = backend ? std::move(backend) : std::make_shared<NoDialupBackend>();
}

bool IsDialupConnected(bool anyConnection, const std::string& profile) {
    auto backend = Dialup();
    if (!backend->Available()) return false;
    for (const auto& c : backend->Connections()) {
        if (anyConnection) return true;
        if (::strcasecmp(c.profile.c_str(), profile.c_str()) == 0) return true;
    }
    return false;
}

}  // namespace plat
