// The version of the library actually linked, for callers that compare it
// with the header they were built with.
#include "teledisk.h"

extern "C" {

unsigned td_version(void) {
    return TD_VERSION_NUMBER;
}

const char *td_version_string(void) {
    return TD_VERSION_STRING;
}

} // extern "C"
