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
// 31), and whether the stored time names a time of day (to 23:59:59).
inline bool names_a_day(const td_comment_hdr &c) {
    return c.month <= 11 && c.day >= 1 && c.day <= 31;
}
inline bool names_a_time(const td_comment_hdr &c) {
    return c.hour <= 23 && c.minute <= 59 && c.second <= 59;
}

// The stored date as a calendar date; false when its fields name none.
inline bool comment_calendar(const td_comment_hdr &c, civil_time &t) {
    if (!names_a_day(c) || !names_a_time(c))
        return false;
    t = civil_time{c.year + 1900u, c.month + 1u, c.day, c.hour, c.minute, c.second};
    return true;
}

// "YYYY-MM-DD hh:mm:ss" of `t` into `buf` (at least 20 bytes).
inline void calendar_text(const civil_time &t, char *buf, size_t size) {
    std::snprintf(buf, size, "%04u-%02u-%02u %02u:%02u:%02u", t.year % 10000, t.month % 100, t.day % 100,
                  t.hour % 100, t.minute % 100, t.second % 100);
}

#endif
