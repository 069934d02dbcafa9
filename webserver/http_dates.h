// Owns the date texts of the web servers: the HTTP date of the Date and
// Last-Modified headers, the reading of an If-Modified-Since value, and the
// time stamp of an access-log line. Used by the HTTP connection and the
// access log. Works with 64-bit times, so dates past 2038 read and write
// correctly. Never depends on the process locale.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qn::web {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t when);

// Seconds since 1970 UTC of an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT",
// with a "+0100" offset or a US zone name in place of GMT), 0 when the text
// cannot be read (the RFC 850 and asctime forms among them). Two-digit years
// below 50 are this century's.
std::time_t ParseHttpDate(std::string_view text);

// "10/Oct/2000:13:55:36 -0700" in local time with its offset from UTC.
std::string FormatAccessLogTime(std::time_t when);

}  // namespace qn::web
