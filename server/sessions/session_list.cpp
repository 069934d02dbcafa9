/*
 * Stores a non-empty text in a row field, cut to the column's width.
 */
#include "server/sessions/session_list.h"

namespace qn {

bool SetRowField(std::string& field, std::string_view text, std::size_t width) {
    if (text.empty()) return false;
    field.assign(text.substr(0, width));
    return true;
}

}  // namespace qn
