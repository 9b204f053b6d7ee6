// Recording a failure in the error record, and the argument-check convention.
#pragma once

#include <vexa/error.h>
#include "internal/log.h"

#define NLIBC_ERR_SET(code) NLIBCErrorSet((code), __FILE_NAME__, __LINE__)

// A failed argument check records the bad-parameter code and returns the operation's failure value.
#define NLIBC_CHECK_ARG(cond, failValue)                  \
    do {                                                  \
        if (!(cond)) {                                    \
            NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);           \
            return failValue;                             \
        }                                                 \
    } while (0)

// The few operations that also log the failed condition as written, with its value (always 0).
#define NLIBC_CHECK_ARG_LOG(cond, failValue)                                                       \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE_NAME__, __LINE__, #cond, 0); \
            NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);                                                    \
            return failValue;                                                                      \
        }                                                                                          \
    } while (0)

namespace vexa {

// Puts the error record back as it was when the scope ends: for operations that report through
// their result alone but call others that record their failures.
class ErrorRecordKeeper {
public:
    ErrorRecordKeeper() noexcept
        : code_(NLIBCErrorCodeGet()), szFile_(NLIBCErrorFileGet()), line_(NLIBCErrorLineGet()) {}
    ErrorRecordKeeper(const ErrorRecordKeeper &) = delete;
    ErrorRecordKeeper &operator=(const ErrorRecordKeeper &) = delete;
    ~ErrorRecordKeeper() { NLIBCErrorSet(code_, szFile_, line_); }

private:
    int code_;
    const char *szFile_;
    int line_;
};

}  // namespace vexa
