// Standard output as a result of the run: what a program prints there is
// flushed and checked before it exits, so output lost to a full disk, a
// closed stream or a pipe whose reader has gone (with SIGPIPE ignored) is a
// failure and not a silent success. With SIGPIPE at its default a program
// still ends by the signal, as Unix tools do.
#ifndef SECTORTOOLS_STDOUT_CHECK_H
#define SECTORTOOLS_STDOUT_CHECK_H

// Call first thing in main. Opens /dev/null on any of the descriptors 0, 1
// and 2 that the program was started without (read-only for 1 and 2, so a
// write there still fails and is reported), so that no file the program
// opens takes the place of a standard stream and receives its lines.
void reserve_standard_streams();

// Call last, with the exit status the run would have. Flushes and closes
// standard output; when a write or the close failed, prints
// "error: standard output: REASON" (REASON from strerror) to standard error
// and returns 1, else returns `status`.
int finish_standard_output(int status);

#endif
