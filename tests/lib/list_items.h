// The items of a string list as strings, for comparing a list with what a test expects.
#pragma once

#include <string>
#include <vector>

#include <vexa/list.h>

namespace vexa_test {

inline std::vector<std::string> Items(const STR_LIST *l) {
    std::vector<std::string> items;
    for (int i = 0; i < l->nItem; ++i) items.emplace_back(NLIBCListGet(l, i));
    return items;
}

}  // namespace vexa_test
