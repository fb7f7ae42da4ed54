// The comment header's date as a calendar gives it (docs/format.md,
// "Comment"): the header stores the years since 1900 and the month counted
// from 0, January being 0.
#include "teledisk.h"

extern "C" int td_comment_date(const td_comment_hdr *hdr, td_date *date) {
    date->year = 1900u + hdr->year;
    date->month = hdr->month + 1u;
    date->day = hdr->day;
    date->hour = hdr->hour;
    date->minute = hdr->minute;
    date->second = hdr->second;
    date->names_day = hdr->month <= 11 && hdr->day >= 1 && hdr->day <= 31 ? 1 : 0;
    date->names_time = hdr->hour <= 23 && hdr->minute <= 59 && hdr->second <= 59 ? 1 : 0;
    return date->names_day != 0 && date->names_time != 0 ? 1 : 0;
}
