/* libquillet: the logging library of velder.
 *
 * A small C API that native code calls to write log lines without holding the
 * GIL, from any thread. Each call writes one whole line with a single write(2)
 * under a process-wide lock, so lines from concurrent threads never
 * interleave. Lines go to standard error unless quillet_set_fd() chose
 * another descriptor.
 *
 * Line format:  "<UTC time> <LEVEL> <name>: <message>\n"
 * for example   "2026-12-18T17:20:01.123456Z WARN velder: ring full"
 * Newlines inside the message are written as the two characters "\n" so that
 * one call always produces exactly one line.
 */
#ifndef VELDER_QUILLET_H
#define VELDER_QUILLET_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILLET_BUILDING)
#define QUILLET_API __attribute__((visibility("default")))
#else
#define QUILLET_API
#endif

/* Levels use the numbers of Python's logging module. */
enum {
    QUILLET_DEBUG = 10,
    QUILLET_INFO = 20,
    QUILLET_WARN = 30,
    QUILLET_ERROR = 40
};

/* Writes one line if `level` is at or above the threshold. `name` may be NULL
 * (written as "velder"); `msg` may be NULL (written as empty). Returns the
 * number of bytes written, 0 when the level is filtered out, or -1 with errno
 * set when the write failed. Thread-safe; never takes the GIL. */
QUILLET_API int quillet_log(int level, const char *name, const char *msg);

/* printf-style form of quillet_log(); the formatted message has no length
 * limit. */
QUILLET_API int quillet_logf(int level, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Sets the threshold (default QUILLET_DEBUG: everything) and returns the old
 * one. */
QUILLET_API int quillet_set_level(int level);
QUILLET_API int quillet_get_level(void);

/* Directs lines to `fd` (default 2) and returns the previous descriptor, or -1
 * for a negative `fd` (nothing changed). The caller keeps ownership of the
 * descriptor. */
QUILLET_API int quillet_set_fd(int fd);

/* The library's version string, for example "0.1.0". */
QUILLET_API const char *quillet_version(void);

/* Number of lines written since the library was loaded. */
QUILLET_API unsigned long long quillet_lines_written(void);

#ifdef __cplusplus
}
#endif

#endif /* VELDER_QUILLET_H */
