// A mark left in the library's error record, to tell whether a call recorded a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include <vexa/error.h>

namespace vexa_test {

// A code no library operation records: every code of the library has a zero low byte.
constexpr int kErrorUntouched = 0x7777;

constexpr const char *kErrorUntouchedFile = "error_sentinel.h";
constexpr int kErrorUntouchedLine = 7;

inline void MarkErrorRecord() { NLIBCErrorSet(kErrorUntouched, kErrorUntouchedFile, kErrorUntouchedLine); }

// Code, file and line all as the mark left them; otherwise the record as it is now.
inline ::testing::AssertionResult ErrorRecordUntouched() {
    const int code = NLIBCErrorCodeGet();
    const char *szFile = NLIBCErrorFileGet();
    const int line = NLIBCErrorLineGet();
    if (code == kErrorUntouched && szFile != nullptr && std::strcmp(szFile, kErrorUntouchedFile) == 0 &&
        line == kErrorUntouchedLine) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the error record holds code 0x" << std::hex << code << std::dec
                                         << " from " << (szFile ? szFile : "(null)") << ":" << line;
}

}  // namespace vexa_test
