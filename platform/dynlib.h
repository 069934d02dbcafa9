// Owns loading a shared library at run time and finding its exported
// functions by name (dlopen/dlsym). Used by the binding of the user database
// library and the optional web mail library. Never loads a library by itself;
// never searches beyond what the caller names.
#pragma once

#include <string>

namespace plat {

class DynLib {
public:
    DynLib() = default;
    ~DynLib() { Close(); }
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;
    DynLib(DynLib&& other) noexcept;
    DynLib& operator=(DynLib&& other) noexcept;

    // Loads nameOrPath: a path with '/' is taken as is, a bare name ("libqnuser.so") goes through
    // the dynamic loader's search. All symbols are resolved now, so a library missing a dependency
    // fails here and not at its first call. A library already open is closed first.
    // False on failure; then ErrorCode() is ENOENT when the library file does not exist, else ELIBBAD,
    // and ErrorText() holds the loader's message.
    bool Open(const std::string& nameOrPath);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

    // The exported symbol's address, or nullptr when it is missing (or nothing is open).
    void* Symbol(const char* name) const;
    template <class Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }

    int ErrorCode() const { return errorCode_; }
    const std::string& ErrorText() const { return errorText_; }

private:
    void* handle_ = nullptr;
    int errorCode_ = 0;
    std::string errorText_;
};

}  // namespace plat
