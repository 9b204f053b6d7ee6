// What the service configuration operations share: json-c's objects behind an owner, member
// lookups that test the holder's type first, the files' path buffers and the key-table lookup.
#pragma once

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include <json-c/json.h>

#include "internal/handles.h"

#include <vexa/servicecfg.h>

namespace vexa::servicecfg {

// A service file's path; a longer one is cut.
constexpr int kPathSize = 4095;

struct JsonPut {
    void operator()(json_object *pObj) const noexcept { json_object_put(pObj); }
};
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

// json-c's object calls assert on anything but an object, so every lookup tests the type first.
inline bool IsObject(const json_object *pObj) { return json_object_is_type(pObj, json_type_object); }

// Whether pObj is an object that holds szKey; a member holding JSON null is present, with a NULL
// value, and so is told apart from an absent one.
inline bool GetMember(json_object *pObj, const char *szKey, json_object **ppValue) {
    *ppValue = nullptr;
    return IsObject(pObj) && json_object_object_get_ex(pObj, szKey, ppValue);
}

enum class FileRead { kParsed, kMissing, kUnreadable, kNotJson };

// A file's JSON text, parsed as json-c parses a file, but read here, so that the descriptor is
// close-on-exec and a file that cannot be read is told apart from one that is not JSON. A file
// holding just "null" is no JSON object of any kind: it reads as kNotJson.
inline FileRead ReadJsonFile(const char *szPath, UniqueJson *pRoot) {
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return ENOENT == errno || ENOTDIR == errno ? FileRead::kMissing : FileRead::kUnreadable;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && EINTR == errno) continue;
        if (n < 0) return FileRead::kUnreadable;
        if (0 == n) break;
        try {
            text.append(buf, static_cast<size_t>(n));
        } catch (const std::bad_alloc &) {
            return FileRead::kUnreadable;
        }
    }
    if (text.size() > INT_MAX) return FileRead::kNotJson;
    json_tokener *pTok = json_tokener_new();
    if (nullptr == pTok) return FileRead::kNotJson;
    pRoot->reset(json_tokener_parse_ex(pTok, text.data(), static_cast<int>(text.size())));
    json_tokener_free(pTok);
    return *pRoot ? FileRead::kParsed : FileRead::kNotJson;
}

// Loads one file of a service (VEXAServiceCfgRootObjectGetByType); with refuseUnreadable a regular
// file that exists but cannot be read gives NULL with the error record set, instead of counting
// as an empty object.
json_object *LoadServiceFile(const char *szServ, int type, bool refuseUnreadable);

// The first key-table row with the id, or NULL.
inline const SERVICECFG_KEY_INFO *KeyRowById(int id) {
    for (const SERVICECFG_KEY_INFO *pRow = VEXAServiceCfgInfoTableGet(); nullptr != pRow->szKey; ++pRow) {
        if (id == pRow->id) return pRow;
    }
    return nullptr;
}

}  // namespace vexa::servicecfg
