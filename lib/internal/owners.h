// Owners of the library's own objects, for callers written in C++.
#pragma once

#include <memory>

#include <vexa/fs.h>
#include <vexa/list.h>

namespace vexa {

// A string list that frees itself; the calls that may grow it take address().
class StrList {
public:
    explicit StrList(int cbSize) noexcept : list_(NLIBCListAlloc(cbSize)) {}
    StrList(const StrList &) = delete;
    StrList &operator=(const StrList &) = delete;
    ~StrList() { NLIBCListFree(list_); }

    explicit operator bool() const noexcept { return nullptr != list_; }
    STR_LIST *get() const noexcept { return list_; }
    STR_LIST *operator->() const noexcept { return list_; }
    STR_LIST **address() noexcept { return &list_; }

private:
    STR_LIST *list_;
};

struct FSInfoRelease {
    void operator()(FS_INFO *pInfo) const noexcept { FSInfoFree(pInfo); }
};
using UniqueFSInfo = std::unique_ptr<FS_INFO, FSInfoRelease>;

}  // namespace vexa
