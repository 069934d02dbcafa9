// Owns the EditFile page's body: a file listed in "FileList.dat" shown and
// saved. An INI file becomes a form of its sections and keys, guided by a
// description file beside it (".dsc": descriptions and the markers
// _DONOTSHOW_, _NONEWKEYS_, _DISPLAYONLY_, _PASSWORD_, _ENCRYPTED_); any other
// file one text area; a READONLY file (or one without an extension) plain
// text. A stored password is never sent to the browser: password and
// scrambled keys show empty, and an empty posted value keeps what is stored.
// No posted value may add a line, section or key to an INI file. Used by the
// web configuration program's renderer; writes only files the list names.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "webadmin/cgi_request.h"
#include "webadmin/file_list.h"

namespace qn::admin {

constexpr std::size_t kEditValueMax = 1023;
constexpr std::size_t kEditPathMax = 259;

// Writes the body for the request's File field, saving first when the
// request is a POST with a Save field. statusMessage receives what went
// wrong with a save (empty when nothing did); saved, when given, is called
// with the file's path after a save that succeeded.
void RenderEditFile(const NameValueList& fields, bool isPost, const FileList& list, std::ostream& out,
                    std::string& statusMessage, const std::function<void(const std::string&)>& saved = {});

// True when a value read from the browser may be stored in an INI file or a
// data line: no line break or other control character (tab allowed).
bool IsStorableValue(std::string_view value);
// True for a key name that cannot change the file's structure.
bool IsStorableKey(std::string_view key);

}  // namespace qn::admin
