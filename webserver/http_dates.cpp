/*
 * Converts between time values and the date texts of HTTP headers and log lines. Formatting looks
 * in a small per-thread cache first and builds the text from fixed English name tables on a miss,
 * so it needs no lock and ignores the locale. Parsing walks the text once, in the order day,
 * month, year, hour, minute, second, zone, then checks ranges and computes seconds with integer
 * arithmetic. Its result 0 means the text was refused.
 */
#include "webserver/http_dates.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/helpers.h"

namespace qn::web {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon when writing; ParseHttpDate searches it and takes the index plus 1 as the
// month.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Longest word each reader keeps.
constexpr std::size_t kMonthWordMax = 3;
constexpr std::size_t kZoneWordMax = 8;
// Latest year accepted (the 64-bit time value goes much further).
constexpr long kLastYear = 9999;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last and January and February belong to
    // the year before. 6 November 1994 gives era 4, yoe 394, doy 250 and doe 144155, hence 4 *
    // 146097 + 144155 - 719468 = 9075 days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The two readers of the date text.
class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}
    // Skips to the next digit run and reads it; 0 when there is none.
    long Number() {
        while (pos_ < text_.size() && !std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        long value = 0;
        int digits = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            // Digits past the ninth are consumed but not added, so the value stays below
            // 1000000000 and cannot overflow.
            if (++digits <= 9) value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        return value;
    }
    // Skips blanks and control characters and reads the following run, keeping at most max characters.
    std::string Word(std::size_t max) {
        while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') ++pos_;
        std::string word;
        while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') {
            if (word.size() < max) word += text_[pos_];
            ++pos_;
        }
        return word;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Zone offset as hours * 100 + minutes (sign included).
long ZoneOffset(const std::string& zone) {
    // Base 10 keeps a leading zero from meaning octal: "+0100" gives 100, "-0730" gives -730.
    // Names and "+0000" give 0 and go on to the table; what is not found there, "GMT" included,
    // counts as UTC.
    const long value = std::strtol(zone.c_str(), nullptr, 10);
    if (value != 0) return value;
    static constexpr struct { const char* name; long offset; } kZones[] = {
        {"EDT", -400}, {"EST", -500}, {"CDT", -500}, {"CST", -600},
        {"MDT", -600}, {"MST", -700}, {"PDT", -700}, {"PST", -800},
    };
    for (const auto& z : kZones)
        if (EqualsNoCase(zone, z.name)) return z.offset;
    return 0;
}

// The last few texts a thread made: a second's requests share one Date, a
// file's Last-Modified comes back with every request for it.
template <std::size_t N>
struct RecentTexts {
    std::time_t when[N] = {};
    std::string text[N];
    // Needed because when[] starts as zeros: without it, time 0 would match an empty slot.
    bool used[N] = {};
    std::size_t next = 0;
    const std::string* Find(std::time_t t) const {
        for (std::size_t i = 0; i < N; ++i)
            if (used[i] && when[i] == t) return &text[i];
        return nullptr;
    }
    const std::string& Keep(std::time_t t, std::string s) {
        // Slots are reused in turn, so the oldest text goes first. A pointer or reference handed
        // out earlier then shows the new text, which is why callers return a copy.
        const std::size_t i = next++ % N;
        when[i] = t;
        text[i] = std::move(s);
        used[i] = true;
        return text[i];
    }
};

std::string MakeHttpDate(std::time_t when) {
    std::tm t{};
    if (!gmtime_r(&when, &t)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string MakeAccessLogTime(std::time_t when) {
    std::tm t{};
    if (!localtime_r(&when, &t)) return {};
    const long offset = t.tm_gmtoff;
    // Division truncates toward zero and labs drops the second sign: -12600 gives -3 and 30,
    // printed "-0330".
    const long hours = offset / 3600;
    const long minutes = std::labs(offset % 3600) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %+03ld%02ld", t.tm_mday, kMonths[t.tm_mon % 12],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, hours, minutes);
    return buf;
}

}  // namespace

std::string FormatHttpDate(std::time_t when) {
    thread_local RecentTexts<4> recent;
    if (const std::string* known = recent.Find(when)) return *known;
    return recent.Keep(when, MakeHttpDate(when));
}

std::time_t ParseHttpDate(std::string_view text) {
    DateReader r(text);
    const long day = r.Number();
    const std::string monthWord = r.Word(kMonthWordMax);
    long year = r.Number();
    const long hour = r.Number();
    const long minute = r.Number();
    const long second = r.Number();
    const std::string zone = r.Word(kZoneWordMax);

    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (EqualsNoCase(monthWord, kMonths[i])) month = i;
    // Brings short and full years to one form: 25 becomes 125 and then 2025, 94 becomes 1994, and
    // 1994 goes to 94 and back.
    if (year < 50) year += 100;
    if (year > 1900) year -= 1900;
    year += 1900;
    if (month < 0 || day < 1 || day > 31 || year < 1970 || year > kLastYear || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    const long offset = ZoneOffset(zone);
    // Local time minus its offset is UTC. Both parts of the offset carry its sign, so -730 adds 7
    // hours and 30 minutes.
    const std::int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) *
                                     86400 +
                                 hour * 3600 + minute * 60 + second - (offset / 100) * 3600 - (offset % 100) * 60;
    return seconds > 0 ? static_cast<std::time_t>(seconds) : 0;
}

std::string FormatAccessLogTime(std::time_t when) {
    thread_local RecentTexts<2> recent;
    if (const std::string* known = recent.Find(when)) return *known;
    return recent.Keep(when, MakeAccessLogTime(when));
}

}  // namespace qn::web
