/*
 * Keeps one dlopen handle per object: opening or move-assigning releases the old one first, and a
 * failed open leaves a null handle with an error code and text.
 */
#include "platform/dynlib.h"

#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>
#include <utility>

namespace plat {

DynLib::DynLib(DynLib&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      errorCode_(other.errorCode_),
      errorText_(std::move(other.errorText_)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
    // Without this check a self-move would unload the library it should keep.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        errorCode_ = other.errorCode_;
        errorText_ = std::move(other.errorText_);
    }
    return *this;
}

bool DynLib::Open(const std::string& nameOrPath) {
    Close();
    errorCode_ = 0;
    errorText_.clear();
    ::dlerror();
    handle_ = ::dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return true;
    const char* text = ::dlerror();
    errorText_ = text != nullptr ? text : "cannot load " + nameOrPath;
    struct stat st {};
    // An existing ./a.so that lacks a dependency gives ELIBBAD, whatever the message says; a bare
    // name has only the loader's text to go by.
    const bool missing = nameOrPath.find('/') != std::string::npos
                             ? ::stat(nameOrPath.c_str(), &st) != 0
                             : errorText_.find("No such file") != std::string::npos;
    errorCode_ = missing ? ENOENT : ELIBBAD;
    return false;
}

void DynLib::Close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    // Nulled so that the destructor cannot release it twice.
    handle_ = nullptr;
}

void* DynLib::Symbol(const char* name) const {
    // To glibc's dlsym a null handle is RTLD_DEFAULT, a search of the whole process.
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

}  // namespace plat
