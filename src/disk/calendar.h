// The comment header's date as a calendar date: the header stores the
// years since 1900 and the month counted from 0 (January is 0), so a disk
// imaged on 1 April 2008 holds 108, 3, 1.
#ifndef SECTORTOOLS_DISK_CALENDAR_H
#define SECTORTOOLS_DISK_CALENDAR_H

#include "teledisk.h"

#include <cstddef>
#include <cstdio>

struct civil_time {
    unsigned year, month, day, hour, minute, second; // month 1 to 12
};

// Whether the stored date names a day (a month of 0 to 11, a day of 1 to
// 31), and whether the stored time names a time of day (to 23:59:59), as
// td_comment_date judges them.
inline bool names_a_day(const td_comment_hdr &c) {
    td_date d;
    td_comment_date(&c, &d);
    return d.names_day != 0;
}
inline bool names_a_time(const td_comment_hdr &c) {
    td_date d;
    td_comment_date(&c, &d);
    return d.names_time != 0;
}

// The stored date as a calendar date (td_comment_date); false when its
// fields name none.
inline bool comment_calendar(const td_comment_hdr &c, civil_time &t) {
    td_date d;
    if (td_comment_date(&c, &d) == 0)
        return false;
    t = civil_time{d.year, d.month, d.day, d.hour, d.minute, d.second};
    return true;
}

// "YYYY-MM-DD hh:mm:ss" of `t` into `buf` (at least 20 bytes).
inline void calendar_text(const civil_time &t, char *buf, size_t size) {
    std::snprintf(buf, size, "%04u-%02u-%02u %02u:%02u:%02u", t.year % 10000, t.month % 100, t.day % 100,
                  t.hour % 100, t.minute % 100, t.second % 100);
}

#endif
