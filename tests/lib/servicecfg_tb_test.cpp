// Service configuration files in a unit: paths, loading and merging the three files, the string
// lists, the atomic save and its failures, enumeration with quarantine, and the package test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <linux/capability.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include <vexa/error.h>
#include <vexa/list.h>
#include <vexa/servicecfg.h>

#include "error_sentinel.h"
#include "list_items.h"
#include "logged_texts.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using vexa_test::Items;
using vexa_test::List;
using vexa_test::ReadAll;
using vexa_test::TakeLoggedTexts;
using vexa_test::WriteAll;

// The three directories, one per file type, as VEXAServiceCfgConfigPathGet builds them in the
// first test.
const std::string kDefaultDir = "/usr/vexa/etc/vexaservice.d";
const std::string kOverrideDir = "/usr/vexa/etc/vexaservice.override";
const std::string kRuntimeDir = "/run/vexaservice/service";
// The quarantine lies inside the default directory, so it shows up as the entry "error" when that
// directory is listed.
const std::string kQuarantine = kDefaultDir + "/error";

// Default content that passes validation. The schema case below shows that a file without
// init_job_map fails.
const std::string kValid = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Any type other than default or override maps to the runtime directory, as in the library's own
// path choice for the three valid types.
std::string FileOf(int type, const std::string &serv) {
    const std::string &dir = SERVICECFG_TYPE_DEFAULT == type ? kDefaultDir
                             : SERVICECFG_TYPE_OVERRIDE == type ? kOverrideDir
                                                                : kRuntimeDir;
    return dir + "/" + serv + ".cfg";
}

// Creates the parent directories first, since the override and runtime directories need not exist
// on a fresh unit.
void Put(int type, const std::string &serv, const std::string &content) {
    const fs::path path = FileOf(type, serv);
    fs::create_directories(path.parent_path());
    WriteAll(path, content);
}

// A JSON text in json-c's plain form, members in their order; "NULL" for no object.
std::string Plain(json_object *pObj) {
    // The plain form has no spaces, so two texts compare equal only when members, values and
    // member order all match.
    return nullptr == pObj ? "NULL" : json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN);
}
// Re-renders file text so that files saved with indentation compare to plain expectations. Text
// that does not parse gets a prefix, so it can never equal a rendered object.
std::string Plain(const std::string &text) {
    json_object *pObj = json_tokener_parse(text.c_str());
    std::string plain = nullptr == pObj ? "not JSON: " + text : Plain(pObj);
    json_object_put(pObj);
    return plain;
}

// The merged object of all three files. The caller owns it and drops it with json_object_put.
std::string Effective(const std::string &serv) {
    json_object *pObj = VEXAServiceCfgRootObjectGet(serv.c_str());
    std::string plain = Plain(pObj);
    json_object_put(pObj);
    return plain;
}

// A list that frees itself, filled from strings.
class TestList {
public:
    explicit TestList(const std::vector<std::string> &items = {}) : list_(NLIBCListAlloc(256)) {
        for (const auto &item : items) NLIBCListAppend(&list_, item.c_str());
    }
    ~TestList() { NLIBCListFree(list_); }
    STR_LIST *get() const { return list_; }
    STR_LIST **address() { return &list_; }
    std::vector<std::string> items() const { return Items(list_); }

private:
    STR_LIST *list_;
};

// Expects the read to succeed, so a failing read shows up at the caller's line as well.
std::vector<std::string> Info(const std::string &serv, int id) {
    TestList list;
    EXPECT_EQ(0, VEXAServiceCfgConfigInfoGet(serv.c_str(), id, list.address()));
    return list.items();
}

int SetInfo(const std::string &serv, int id, const std::vector<std::string> &items) {
    TestList list(items);
    return VEXAServiceCfgConfigInfoSet(serv.c_str(), id, list.get());
}

// One log entry as TakeLoggedTexts returns it, with the source line number shown as N.
std::string Line(const std::string &file, const std::string &text) { return "3 " + file + ":N " + text + "\n"; }

// Root reads any file; without these two capabilities a file of mode 0 cannot be read, as on a
// unit where the file's own medium fails. Only the effective set changes, so they come back.
class WithoutFileReadOverride {
public:
    // Saves the current sets, then clears both bits in the first data word, which holds
    // capabilities 0 to 31. The permitted set is untouched.
    WithoutFileReadOverride() {
        EXPECT_EQ(0, syscall(SYS_capget, &header_, saved_));
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(0, syscall(SYS_capset, &header_, reduced)) << std::strerror(errno);
    }
    ~WithoutFileReadOverride() { syscall(SYS_capset, &header_, saved_); }

private:
    // Version 3 of the capability interface uses two data words, hence the arrays of two. A pid of
    // 0 means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

class ServiceCfgTest : public ::testing::Test {
protected:
    // TakeLoggedTexts drains entries left by earlier tests, so each test's log checks see only its
    // own calls.
    void SetUp() override {
        fs::create_directories(kDefaultDir);
        TakeLoggedTexts();
    }
};

}  // namespace

// An empty name is accepted and gives ".cfg". A buffer that is too short is cut without an error.
// The refusals then check the arguments in a fixed order: name, buffer, size, type, and only then
// the name's contents. Unknown types and names with a slash or ".." are refused without any log
// line, and the buffer is left as it was.
TEST_F(ServiceCfgTest, PathOfEachTypeAndTheRefusalsInTheirOrder) {
    char szPath[4095];
    for (const auto &[type, expected] : {std::pair{SERVICECFG_TYPE_DEFAULT, "/usr/vexa/etc/vexaservice.d/svc.cfg"},
                                         std::pair{SERVICECFG_TYPE_OVERRIDE, "/usr/vexa/etc/vexaservice.override/svc.cfg"},
                                         std::pair{SERVICECFG_TYPE_RUNTIME, "/run/vexaservice/service/svc.cfg"}}) {
        EXPECT_EQ(0, VEXAServiceCfgConfigPathGet(type, "svc", szPath, sizeof szPath));
        EXPECT_STREQ(expected, szPath);
    }
    EXPECT_EQ(0, VEXAServiceCfgConfigPathGet(SERVICECFG_TYPE_DEFAULT, "", szPath, sizeof szPath));
    EXPECT_STREQ("/usr/vexa/etc/vexaservice.d/.cfg", szPath);
    // Eleven bytes hold ten characters plus the terminator, giving "/run/vexas", and the call
    // still returns 0.
    EXPECT_EQ(0, VEXAServiceCfgConfigPathGet(SERVICECFG_TYPE_RUNTIME, "svc", szPath, 11));
    EXPECT_STREQ("/run/vexas", szPath) << "cut to the buffer";
    EXPECT_EQ("", TakeLoggedTexts());

    const std::string file = "servicecfg_config_path_get.cpp";
    const struct {
        const char *name;
        int type;
        const char *serv;
        char *path;
        int cbPath;
        std::string log;
    } cases[] = {
        {"everything wrong: the name first", 7, nullptr, nullptr, 0,
         Line(file, "Invaild Argument (((void *)0) != szServ)=[0]\n")},
        {"no buffer before no size", 7, "svc", nullptr, 0, Line(file, "Invaild Argument (((void *)0) != szPath)=[0]\n")},
        {"no size before the type", 7, "svc", szPath, 0, Line(file, "Invaild Argument (0 < cbPath)=[0]\n")},
        {"a negative size", 0, "svc", szPath, -1, Line(file, "Invaild Argument (0 < cbPath)=[0]\n")},
        {"type 3", 3, "svc", szPath, 4095, ""},
        {"type -1", -1, "svc", szPath, 4095, ""},
        {"a name holding a slash", 0, "../../../etc/passwd", szPath, 4095, ""},
        {"a name holding a slash, runtime", 2, "a/b", szPath, 4095, ""},
        {"a name holding two dots", 1, "..", szPath, 4095, ""},
        {"two dots inside a name", 1, "a..b", szPath, 4095, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before every call to prove that no refusal writes into the buffer.
        std::strcpy(szPath, "untouched");
        EXPECT_EQ(-1, VEXAServiceCfgConfigPathGet(c.type, c.serv, c.path, c.cbPath));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_EQ(c.log, TakeLoggedTexts());
        EXPECT_STREQ("untouched", szPath);
    }
}

// Row order in the table is not id order: 0x080 comes third. The ids are single bits, and custom
// is the only runtime row.
TEST_F(ServiceCfgTest, KeyTableRowsInOrder) {
    struct Row {
        int id;
        std::string key;
        std::string parent;
        int fileType;
        bool operator==(const Row &) const = default;
    };
    std::vector<Row> rows;
    const SERVICECFG_KEY_INFO *pRow = VEXAServiceCfgInfoTableGet();
    // Stops at the row whose key is null. pRow is left on that row, and its id and parent are
    // checked below.
    for (; nullptr != pRow->szKey; ++pRow) {
        rows.push_back({pRow->id, pRow->szKey, pRow->szParent ? pRow->szParent : "(top)", pRow->fileType});
    }
    EXPECT_EQ(0, pRow->id);
    EXPECT_EQ(nullptr, pRow->szParent);
    const std::vector<Row> expected = {
        {0x001, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
        {0x002, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
        {0x080, "custom", "(top)", SERVICECFG_TYPE_RUNTIME},
        {0x004, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
        {0x008, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
        {0x010, "required_vexaservice", "(top)", SERVICECFG_TYPE_OVERRIDE},
        {0x020, "conflict_vexaservice", "(top)", SERVICECFG_TYPE_OVERRIDE},
        {0x040, "firewall_section_map", "(top)", SERVICECFG_TYPE_OVERRIDE},
        {0x100, "request_service", "(top)", SERVICECFG_TYPE_OVERRIDE},
    };
    EXPECT_TRUE(expected == rows);
}

// The default loads first. The override, then the runtime file, each replace whole top-level
// members, and each replaced or added member is moved to the end. Traced: default members
// auto_start, init_job_map, required_resource, custom, z lose required_resource (override), then
// custom and auto_start (runtime). That leaves init_job_map, z, then required_resource and new,
// then custom and auto_start.
TEST_F(ServiceCfgTest, LaterFilesReplaceWholeTopLevelMembersWhichMoveLast) {
    Put(SERVICECFG_TYPE_DEFAULT, "svc",
        R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":{"share":["d1"],"volume":["d2"]},)"
        R"("custom":["dc"],"z":"d"})");
    // With only the default file, the merged object keeps that file's members in their order.
    EXPECT_EQ(Plain(ReadAll(FileOf(SERVICECFG_TYPE_DEFAULT, "svc"))), Effective("svc")) << "the default alone";

    Put(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"required_resource":{"volume":["o1"]},"new":"o"})");
    Put(SERVICECFG_TYPE_RUNTIME, "svc", R"({"custom":["rc"],"auto_start":"no"})");
    EXPECT_EQ(R"({"init_job_map":{"upstart":["u"]},"z":"d","required_resource":{"volume":["o1"]},"new":"o",)"
              R"("custom":["rc"],"auto_start":"no"})",
              Effective("svc"));
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_SHARE), IsEmpty()) << "the override's object hides the default's shares";
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_VOLUME), ElementsAre("o1"));
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), ElementsAre("rc"));
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_UPSTART), ElementsAre("u"));
    EXPECT_EQ("", TakeLoggedTexts());
}

// An override or runtime file that parses to an array, number or string is logged and deleted. An
// unparsable file, null, an empty file or a directory is skipped silently and left in place. In
// every case the merged object is the default's alone.
TEST_F(ServiceCfgTest, OverrideOrRuntimeFileOfTheWrongKind) {
    const std::string file = "servicecfg_root_object_get_by_type.cpp";
    const struct {
        const char *name;
        int type;
        const char *content;  // nullptr: a directory in the file's place
        bool removed;
    } cases[] = {
        {"override holding an array", SERVICECFG_TYPE_OVERRIDE, "[1]", true},
        {"runtime holding a number", SERVICECFG_TYPE_RUNTIME, "5\n", true},
        {"override holding a string", SERVICECFG_TYPE_OVERRIDE, R"("text")", true},
        {"override that is no JSON", SERVICECFG_TYPE_OVERRIDE, "{", false},
        {"override holding null", SERVICECFG_TYPE_OVERRIDE, "null", false},
        {"empty runtime file", SERVICECFG_TYPE_RUNTIME, "", false},
        {"a directory as override", SERVICECFG_TYPE_OVERRIDE, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Put(SERVICECFG_TYPE_DEFAULT, "svc", kValid);
        const std::string path = FileOf(c.type, "svc");
        if (nullptr != c.content) {
            Put(c.type, "svc", c.content);
        } else {
            fs::create_directories(path);
        }
        EXPECT_EQ(Plain(kValid), Effective("svc"));
        // The log names the numeric type and the removed path.
        EXPECT_EQ(c.removed ? Line(file, "Incorrect object format on service [svc] type [" + std::to_string(c.type) +
                                             "] config, remove file [" + path + "]")
                            : "",
                  TakeLoggedTexts());
        EXPECT_EQ(!c.removed, fs::exists(path));
        if (nullptr != c.content && !c.removed) {
            EXPECT_EQ(c.content, ReadAll(path));
        }
        // remove_all also clears the directory case, so each case starts with only the default
        // file.
        fs::remove_all(path);
    }
}

// Without a valid default file there is no merged object at all, even if other files exist.
// Readers then return -1 and leave their buffers alone. Validation logs from
// servicecfg_validate.cpp come before the loader's own line.
TEST_F(ServiceCfgTest, DefaultFileMissingOrInvalid) {
    const std::string file = "servicecfg_root_object_get_by_type.cpp";
    const std::string path = FileOf(SERVICECFG_TYPE_DEFAULT, "svc");
    const std::string validate = "servicecfg_validate.cpp";
    const struct {
        const char *name;
        const char *content;  // nullptr: no default file
        std::string log;
    } cases[] = {
        {"missing", nullptr, Line(file, "service config for service [svc] is not exist")},
        {"failing the schema", R"({"auto_start":"yes"})",
         Line(validate, "required key [init_job_map] not exist") + Line(validate, "[" + path + "] CheckFromat failed") +
             Line(file, "Failed to validate service file [" + path + "]")},
        {"no JSON", "{", Line(validate, "[" + path + "] is not a json format file.") +
                             Line(file, "Failed to validate service file [" + path + "]")},
        {"an array", "[1]", Line(file, "Incorrect object format on service [svc]")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removed each time so the "missing" case really starts without a file.
        fs::remove(path);
        if (nullptr != c.content) Put(SERVICECFG_TYPE_DEFAULT, "svc", c.content);
        EXPECT_EQ("NULL", Effective("svc"));
        EXPECT_EQ(c.log, TakeLoggedTexts());
        if (nullptr != c.content) {
            EXPECT_EQ(c.content, ReadAll(path)) << "a default file is never removed";
        }
        TestList list;
        EXPECT_EQ(-1, VEXAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, list.address()));
        char szBuf[8] = "keep";
        EXPECT_EQ(-1, VEXAServiceCfgStringValueGet("svc", "auto_start", szBuf, sizeof szBuf));
        EXPECT_STREQ("keep", szBuf);
        // Drains what the two failing readers logged, so the next case's comparison sees only its
        // own load.
        TakeLoggedTexts();
    }
    // The write loads only the row's own file.
    EXPECT_EQ(0, SetInfo("svc", SERVICECFG_INFO_SHARE, {"s"}));
    EXPECT_EQ(R"({"required_resource":{"share":["s"]}})", Plain(ReadAll(FileOf(SERVICECFG_TYPE_OVERRIDE, "svc"))));
}

// With a umask of 077 the file still gets 0644 and the directory 0755, both owned by root, so
// those modes are set by the writer and not left to the umask. The saved text is indented by two
// spaces with no blank after each colon, and only svc.cfg remains in the directory.
TEST_F(ServiceCfgTest, WriteToAMissingOverrideFile) {
    umask(077);
    ASSERT_EQ(0, SetInfo("svc", SERVICECFG_INFO_SHARE, {"s1"}));
    // Restored so later tests create files with the usual modes.
    umask(022);
    const std::string path = FileOf(SERVICECFG_TYPE_OVERRIDE, "svc");
    EXPECT_EQ("{\n  \"required_resource\":{\n    \"share\":[\n      \"s1\"\n    ]\n  }\n}", ReadAll(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(kOverrideDir.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(std::set<std::string>{"svc.cfg"}, List(kOverrideDir)) << "no temporary file";
    EXPECT_EQ("", TakeLoggedTexts());
}

// A non-empty list replaces the member and moves it last in its holder. An empty or NULL list
// removes the member but keeps the holder, and even creates it empty when missing. A holder that
// is not an object is replaced by an object; a string holder is also moved last. Empty strings are
// saved as items, and an override that does not parse is treated as an empty object.
TEST_F(ServiceCfgTest, WriteReplacesOnlyTheRowsMember) {
    const struct {
        const char *name;
        int id;
        const char *before;  // the row's file; nullptr: none
        std::vector<std::string> items;
        bool nullList;
        const char *after;
    } cases[] = {
        {"changed member last in its holder", SERVICECFG_INFO_SHARE,
         R"({"x":1,"required_resource":{"share":["a"],"volume":["v"]}})", {"b", "c"}, false,
         R"({"x":1,"required_resource":{"volume":["v"],"share":["b","c"]}})"},
        {"empty list removes the member, the holder stays", SERVICECFG_INFO_SHARE,
         R"({"required_resource":{"share":["a"],"volume":["v"]},"x":1})", {}, false,
         R"({"required_resource":{"volume":["v"]},"x":1})"},
        {"NULL list removes the member", SERVICECFG_INFO_SYSV, R"({"init_job_map":{"sysv":["a"]}})", {}, true,
         R"({"init_job_map":{}})"},
        {"empty list, missing holder made empty", SERVICECFG_INFO_VOLUME, R"({"x":1})", {}, false,
         R"({"x":1,"required_resource":{}})"},
        {"a holder that is a string becomes an object", SERVICECFG_INFO_SHARE,
         R"({"required_resource":"none","x":1})", {"s1"}, false, R"({"x":1,"required_resource":{"share":["s1"]}})"},
        {"a holder holding null", SERVICECFG_INFO_UPSTART, R"({"init_job_map":null})", {"u"}, false,
         R"({"init_job_map":{"upstart":["u"]}})"},
        {"a top-level row", SERVICECFG_INFO_REQUIRED_SERVICE, R"({"required_vexaservice":["a"],"x":1})", {"b"},
         false, R"({"x":1,"required_vexaservice":["b"]})"},
        {"empty items stay empty strings", SERVICECFG_INFO_FIREWALL, nullptr, {"", "f"}, false,
         R"({"firewall_section_map":["","f"]})"},
        {"override of no JSON starts empty", SERVICECFG_INFO_REQUEST_SERVICE, "{", {"r"}, false,
         R"({"request_service":["r"]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FileOf(SERVICECFG_TYPE_OVERRIDE, "svc");
        // Removed first so cases with no file really start without one.
        fs::remove(path);
        if (nullptr != c.before) Put(SERVICECFG_TYPE_OVERRIDE, "svc", c.before);
        if (c.nullList) {
            EXPECT_EQ(0, VEXAServiceCfgConfigInfoSet("svc", c.id, nullptr));
        } else {
            EXPECT_EQ(0, SetInfo("svc", c.id, c.items));
        }
        EXPECT_EQ(c.after, Plain(ReadAll(path)));
        EXPECT_EQ("", TakeLoggedTexts());
    }
    // Every id used above is an override row, so the loop must not have created the other two
    // files.
    EXPECT_FALSE(fs::exists(FileOf(SERVICECFG_TYPE_RUNTIME, "svc"))) << "only the row's own file is written";
    EXPECT_FALSE(fs::exists(FileOf(SERVICECFG_TYPE_DEFAULT, "svc")));
}

// Reading gives the highest file that holds custom: runtime, then override, then default. Writing
// an empty list leaves "{}" in the runtime file, which holds no custom member, so the override's
// value shows again. Removing the override then exposes the default's.
TEST_F(ServiceCfgTest, CustomListGoesToTheRuntimeFileAndAnEmptyOneShowsTheOthersAgain) {
    Put(SERVICECFG_TYPE_DEFAULT, "svc", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"custom":["d"]})");
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), ElementsAre("d"));
    Put(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"custom":["o"]})");
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), ElementsAre("o"));

    ASSERT_EQ(0, SetInfo("svc", SERVICECFG_INFO_CUSTOM, {"r1", "r2"}));
    EXPECT_EQ(R"({"custom":["r1","r2"]})", Plain(ReadAll(FileOf(SERVICECFG_TYPE_RUNTIME, "svc"))));
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), ElementsAre("r1", "r2"));
    EXPECT_EQ(R"({"custom":["o"]})", Plain(ReadAll(FileOf(SERVICECFG_TYPE_OVERRIDE, "svc"))));

    ASSERT_EQ(0, SetInfo("svc", SERVICECFG_INFO_CUSTOM, {}));
    EXPECT_EQ("{}", Plain(ReadAll(FileOf(SERVICECFG_TYPE_RUNTIME, "svc"))));
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), ElementsAre("o"));
    fs::remove(FileOf(SERVICECFG_TYPE_OVERRIDE, "svc"));
    EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), ElementsAre("d"));
}

// The stale regular file is replaced by real directories with 0755, even under a umask of 077.
// lstat rules out a symbolic link standing in their place.
TEST_F(ServiceCfgTest, ARegularFileWhereTheRuntimeDirectoryBelongsIsReplaced) {
    WriteAll("/run/vexaservice", "stale");
    umask(077);
    ASSERT_EQ(0, SetInfo("svc", SERVICECFG_INFO_CUSTOM, {"c"}));
    umask(022);
    for (const char *dir : {"/run/vexaservice", "/run/vexaservice/service"}) {
        struct stat st {};
        ASSERT_EQ(0, lstat(dir, &st)) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(0755u, st.st_mode & 07777) << dir;
    }
    EXPECT_EQ(R"({"custom":["c"]})", Plain(ReadAll(FileOf(SERVICECFG_TYPE_RUNTIME, "svc"))));
}

// The runtime file has mode 0 and the read-override capabilities are dropped, so opening it fails.
// The reader then sees no custom list, because the default has none. The writer must fail with
// NLIBC_ERR_OPEN, log one line, and leave the file's text and directory as they were.
TEST_F(ServiceCfgTest, AFileThatCannotBeReadIsNotReplacedByTheWrite) {
    Put(SERVICECFG_TYPE_DEFAULT, "svc", kValid);
    const std::string content = R"({"custom":["oxm-upgrade"],"other":"kept"})";
    Put(SERVICECFG_TYPE_RUNTIME, "svc", content);
    const std::string path = FileOf(SERVICECFG_TYPE_RUNTIME, "svc");
    // Mode 0 alone would not stop root, hence the capability guard in the block below.
    ASSERT_EQ(0, chmod(path.c_str(), 0));
    {
        WithoutFileReadOverride unprivileged;
        // Readers treat it as empty; the writer must not throw its other members away.
        EXPECT_THAT(Info("svc", SERVICECFG_INFO_CUSTOM), IsEmpty());
        EXPECT_EQ(-1, SetInfo("svc", SERVICECFG_INFO_CUSTOM, {"a"}));
        EXPECT_EQ(NLIBC_ERR_OPEN, NLIBCErrorCodeGet());
    }
    EXPECT_EQ(Line("servicecfg_config_info_set.cpp", "Failed to get json object for set service config info"),
              TakeLoggedTexts());
    EXPECT_EQ(content, ReadAll(path));
    EXPECT_EQ(std::set<std::string>{"svc.cfg"}, List(kRuntimeDir));
}

// Returns 1 and copies at most cbBuf - 1 characters: a size of 7 gives "A long", six characters.
// An absent key returns 0 and records nothing. Any non-string value, null included, is
// NLIBC_ERR_BAD_FORMAT, and a size of 0 is NLIBC_ERR_BAD_PARAM. Only a return of 1 writes to the
// buffer.
TEST_F(ServiceCfgTest, StringValue) {
    Put(SERVICECFG_TYPE_DEFAULT, "svc",
        R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"display_name":"Default","n":7,"z":null})");
    Put(SERVICECFG_TYPE_RUNTIME, "svc", R"({"display_name":"A long display name"})");
    const struct {
        const char *name;
        const char *key;
        int cbBuf;
        int result;
        const char *value;
        int code;  // 0: the record untouched
    } cases[] = {
        {"runtime wins", "display_name", 64, 1, "A long display name", 0},
        {"cut to the buffer", "display_name", 7, 1, "A long", 0},
        {"absent", "missing", 64, 0, "untouched", 0},
        {"a number", "n", 64, -1, "untouched", NLIBC_ERR_BAD_FORMAT},
        {"null", "z", 64, -1, "untouched", NLIBC_ERR_BAD_FORMAT},
        {"an object", "init_job_map", 64, -1, "untouched", NLIBC_ERR_BAD_FORMAT},
        {"no buffer size", "display_name", 0, -1, "untouched", NLIBC_ERR_BAD_PARAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char szBuf[64] = "untouched";
        // Marked so a code-0 case can show that the record was not written.
        vexa_test::MarkErrorRecord();
        EXPECT_EQ(c.result, VEXAServiceCfgStringValueGet("svc", c.key, szBuf, c.cbBuf));
        EXPECT_STREQ(c.value, szBuf);
        if (0 == c.code) {
            EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
        } else {
            EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        }
    }
    EXPECT_EQ("", TakeLoggedTexts());
}

// Appends each string from the array only if the list lacks it, in array order, skipping
// non-strings. Traced on a list holding "x": "a" is added, "x" is skipped because it is present, 1
// is skipped, the second "a" is skipped, null is skipped, then "b" and "" are added. An absent
// member, a non-array member, or a first argument that is not an object returns 0 and adds
// nothing.
TEST_F(ServiceCfgTest, ListFromArrayAppendsEachNewStringOnce) {
    json_object *pObj = json_tokener_parse(R"({"list":["a","x",1,"a",null,"b",""],"text":"t","obj":{}})");
    const struct {
        const char *name;
        json_object *pObj;
        const char *key;
        int result;
        std::vector<std::string> items;
    } cases[] = {
        {"new strings once each, in array order", pObj, "list", 4, {"x", "a", "b", ""}},
        {"absent member", pObj, "missing", 0, {"x"}},
        {"a string member", pObj, "text", 0, {"x"}},
        {"an object member", pObj, "obj", 0, {"x"}},
        {"not an object", json_object_object_get(pObj, "list"), "list", 0, {"x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestList list({"x"});
        EXPECT_EQ(c.result, VEXAServiceCfgListGetFromArray(c.pObj, c.key, list.address()));
        EXPECT_EQ(c.items, list.items());
    }
    // A list pointer that is null is refused, not allocated.
    STR_LIST *pNone = nullptr;
    EXPECT_EQ(-1, VEXAServiceCfgListGetFromArray(pObj, "list", &pNone));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    // One put frees the whole tree, including the array used in the last case, because
    // json_object_object_get adds no reference.
    json_object_put(pObj);
}

// Each id that is not exactly one table row, such as 0, 3 with two bits set, 0x81, 0x200 or -1, is
// refused by both read and write. A holder that is a string, null or array makes the read fail
// with NLIBC_ERR_BAD_FORMAT and leaves the list as it was, whereas the writer replaces such
// holders.
TEST_F(ServiceCfgTest, ListReadRefusesUnknownIdsAndHoldersOfTheWrongKind) {
    Put(SERVICECFG_TYPE_DEFAULT, "svc", kValid);
    for (int id : {0, 3, 0x81, 0x200, -1}) {
        SCOPED_TRACE(id);
        TestList list;
        EXPECT_EQ(-1, VEXAServiceCfgConfigInfoGet("svc", id, list.address()));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_EQ(-1, VEXAServiceCfgConfigInfoSet("svc", id, list.get()));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    }
    for (const char *holder : {R"("text")", "null", "[]"}) {
        SCOPED_TRACE(holder);
        Put(SERVICECFG_TYPE_OVERRIDE, "svc", std::string(R"({"required_resource":)") + holder + "}");
        TestList list({"kept"});
        EXPECT_EQ(-1, VEXAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, list.address()));
        EXPECT_EQ(NLIBC_ERR_BAD_FORMAT, NLIBCErrorCodeGet());
        EXPECT_THAT(list.items(), ElementsAre("kept"));
    }
    EXPECT_EQ("", TakeLoggedTexts());
}

// Merging an object into itself, a null on either side, or an array as the second argument leaves
// both objects unchanged.
TEST_F(ServiceCfgTest, MergeOfAnObjectIntoItselfChangesNothing) {
    json_object *pObj = json_tokener_parse(R"({"a":[1],"b":{"c":2}})");
    VEXAServiceCfgObjectMerge(pObj, pObj);
    VEXAServiceCfgObjectMerge(nullptr, pObj);
    VEXAServiceCfgObjectMerge(pObj, nullptr);
    json_object *pArray = json_tokener_parse("[1]");
    VEXAServiceCfgObjectMerge(pObj, pArray);
    EXPECT_EQ(R"({"a":[1],"b":{"c":2}})", Plain(pObj));
    EXPECT_EQ("[1]", Plain(pArray));
    json_object_put(pArray);
    json_object_put(pObj);
}

// One log line is written per logging refusal, in call order. VEXAServiceIsPackage answers 0
// rather than -1 for a null name. A bad type in GetByType logs a failure line and no argument
// line. The last three refusals, RootObjectSet with type 3 or with no name, and ConfigInfoSet with
// no name, add no log line.
TEST_F(ServiceCfgTest, LoadersAndWriterLogTheirBadArguments) {
    EXPECT_EQ(nullptr, VEXAServiceCfgRootObjectGetByType(nullptr, SERVICECFG_TYPE_DEFAULT));
    EXPECT_EQ(nullptr, VEXAServiceCfgRootObjectGet(nullptr));
    json_object *pObj = json_object_new_object();
    EXPECT_EQ(-1, VEXAServiceCfgObjectWrite(nullptr, pObj));
    EXPECT_EQ(-1, VEXAServiceCfgObjectWrite("/tmp/x.cfg", nullptr));
    EXPECT_EQ(0, VEXAServiceIsPackage(nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_EQ(nullptr, VEXAServiceCfgRootObjectGetByType("svc", 3));
    EXPECT_EQ(-1, VEXAServiceCfgRootObjectSet("svc", pObj, 3));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_EQ(-1, VEXAServiceCfgRootObjectSet(nullptr, pObj, SERVICECFG_TYPE_RUNTIME));
    EXPECT_EQ(-1, VEXAServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, nullptr));
    json_object_put(pObj);
    const std::string bad = "Invaild Argument (";
    EXPECT_EQ(Line("servicecfg_root_object_get_by_type.cpp", bad + "((void *)0) != szServ)=[0]\n") +
                  Line("servicecfg_root_object_get.cpp", bad + "((void *)0) != szServ)=[0]\n") +
                  Line("servicecfg_object_write.cpp", bad + "((void *)0) != szPath)=[0]\n") +
                  Line("servicecfg_object_write.cpp", bad + "NULL != pObj)=[0]\n") +
                  Line("service_is_package.cpp", bad + "((void *)0) != szService)=[0]\n") +
                  Line("servicecfg_root_object_get_by_type.cpp", "Fail to get config for service [svc]"),
              TakeLoggedTexts());
}

// Each fault stops the save at a different step, as the codes show: a directory in the target's
// place fails the rename, a full volume fails the write, and a read-only volume fails the open. In
// every case the volume lists the same names as before, and the old content is intact.
TEST_F(ServiceCfgTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    enum Fault { kDirectoryInPlace, kFullVolume, kReadOnlyVolume };
    const struct {
        const char *name;
        Fault fault;
        int code;
    } cases[] = {
        {"a directory in the target's place", kDirectoryInPlace, NLIBC_ERR_RENAME},
        {"a full volume", kFullVolume, NLIBC_ERR_WRITE},
        {"a read-only directory", kReadOnlyVolume, NLIBC_ERR_OPEN},
    };
    json_object *pObj = json_tokener_parse(R"({"custom":["new"]})");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path vol = "/tmp/vol" + std::to_string(++n);
        fs::create_directories(vol);
        // One page for the full volume: the old file fills it.
        const char *options = kFullVolume == c.fault ? "size=4k,mode=0755" : "size=64k,mode=0755";
        // A fresh tmpfs per case keeps the faults off real directories; mounting needs root.
        ASSERT_EQ(0, mount("tmpfs", vol.c_str(), "tmpfs", 0, options)) << std::strerror(errno);
        const fs::path target = vol / "svc.cfg";
        if (kDirectoryInPlace == c.fault) {
            fs::create_directory(target);
            WriteAll(target / "inside", "x");
        } else {
            WriteAll(target, R"({"custom":["old"]})");
        }
        if (kReadOnlyVolume == c.fault) {
            // Remounted read-only only after the old file has been written.
            ASSERT_EQ(0, mount(nullptr, vol.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << std::strerror(errno);
        }
        const std::set<std::string> before = List(vol);

        EXPECT_EQ(-1, VEXAServiceCfgObjectWrite(target.c_str(), pObj));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        EXPECT_EQ(before, List(vol));
        if (kDirectoryInPlace == c.fault) {
            EXPECT_EQ("x", ReadAll(target / "inside"));
        } else {
            EXPECT_EQ(R"({"custom":["old"]})", ReadAll(target));
        }
        // A lazy detach, so the next case can mount a new volume without waiting for this one to
        // be released.
        umount2(vol.c_str(), MNT_DETACH);
    }
    json_object_put(pObj);
    EXPECT_EQ("", TakeLoggedTexts());
}

// The read-only volume stops the writer from making the missing parent directory, giving
// NLIBC_ERR_MKDIR. The log line embeds the inner error's code and source position, whose line
// number is read from the record instead of being written into the test.
TEST_F(ServiceCfgTest, SaveReportsADirectoryThatCannotBeMade) {
    WriteAll("/tmp/ro-src", "");
    fs::create_directories("/tmp/ro");
    ASSERT_EQ(0, mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, "size=4k")) << std::strerror(errno);
    json_object *pObj = json_object_new_object();
    EXPECT_EQ(-1, VEXAServiceCfgObjectWrite("/tmp/ro/dir/svc.cfg", pObj));
    json_object_put(pObj);
    EXPECT_EQ(NLIBC_ERR_MKDIR, NLIBCErrorCodeGet());
    EXPECT_EQ(Line("servicecfg_object_write.cpp",
                   "VEXAFSMkdirP(/tmp/ro/dir) failed. [0x3C00 fs_mkdir_p.cpp:" + std::to_string(NLIBCErrorLineGet()) +
                       "] (Read-only file system)"),
              TakeLoggedTexts());
    umount2("/tmp/ro", MNT_DETACH);
}

// Lists the full paths of entries ending exactly in ".cfg", including a bare ".cfg" and a link to
// a valid file. Upper case, other names, directories and dangling links are skipped. Invalid files
// are moved to the quarantine, replacing same-named files there, even though making the existing
// quarantine directory fails. Paths are appended after what the list already holds.
TEST_F(ServiceCfgTest, EnumerationQuarantinesInvalidDefaultFiles) {
    const std::string d = kDefaultDir + "/";
    WriteAll(d + "good.cfg", kValid);
    WriteAll(d + ".cfg", kValid);
    WriteAll(d + "bad.cfg", R"({"auto_start":"yes"})");
    WriteAll(d + "worse.cfg", "not json");
    WriteAll(d + "x.CFG", "not json");
    WriteAll(d + "abc", "not json");
    WriteAll(d + "cfg", "not json");
    fs::create_directory(d + "sub.cfg");
    fs::create_symlink("missing.cfg", d + "dangling.cfg");
    fs::create_symlink("good.cfg", d + "linked.cfg");
    // A same-named file already in quarantine is replaced by the move.
    fs::create_directories(kQuarantine);
    WriteAll(kQuarantine + "/bad.cfg", "older");

    TestList paths({"kept"});
    ASSERT_EQ(0, VEXAServiceCfgEnum(paths.address()));
    std::vector<std::string> listed = paths.items();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ("kept", listed.front());
    listed.erase(listed.begin());
    EXPECT_THAT(listed, UnorderedElementsAre(d + "good.cfg", d + ".cfg", d + "linked.cfg"));
    EXPECT_EQ((std::set<std::string>{"bad.cfg", "worse.cfg"}), List(kQuarantine));
    EXPECT_EQ(R"({"auto_start":"yes"})", ReadAll(kQuarantine + "/bad.cfg"));
    EXPECT_EQ((std::set<std::string>{"good.cfg", ".cfg", "x.CFG", "abc", "cfg", "sub.cfg", "dangling.cfg",
                                     "linked.cfg", "error"}),
              List(kDefaultDir));
    const std::string logged = TakeLoggedTexts();
    EXPECT_THAT(logged, HasSubstr(Line("servicecfg_enum.cpp", "Failed to mkdir [" + kQuarantine +
                                                                  "] errno=17/File exists")));
    EXPECT_THAT(logged, Not(HasSubstr("Failed to move")));

    // Quarantined files are gone from the next enumeration, which lists the rest again.
    ASSERT_EQ(0, VEXAServiceCfgEnum(paths.address()));
    // Seven entries: "kept" and the three paths from the first call, plus the same three appended
    // again, because the list is not cleared between calls.
    EXPECT_EQ(7u, paths.items().size());
    EXPECT_EQ("", TakeLoggedTexts());

    TestList names({"first"});
    ASSERT_EQ(0, VEXAServiceEnum(names.address()));
    std::vector<std::string> named = names.items();
    EXPECT_EQ("first", named.front());
    named.erase(named.begin());
    // Service names are the file names without ".cfg", so ".cfg" gives the empty name.
    EXPECT_THAT(named, UnorderedElementsAre("good", "", "linked"));
}

// Both files fail validation, since "[1]" is an array and "{}" lacks required keys, so nothing is
// listed. The quarantine directory is created with mode 0755.
TEST_F(ServiceCfgTest, EnumerationMakesTheQuarantineDirectoryAndLogsWhenItExists) {
    const std::string d = kDefaultDir + "/";
    WriteAll(d + "one.cfg", "[1]");
    WriteAll(d + "two.cfg", "{}");
    TestList paths;
    ASSERT_EQ(0, VEXAServiceCfgEnum(paths.address()));
    EXPECT_THAT(paths.items(), IsEmpty());
    EXPECT_EQ((std::set<std::string>{"one.cfg", "two.cfg"}), List(kQuarantine));
    struct stat st {};
    ASSERT_EQ(0, stat(kQuarantine.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // The first move makes the directory; the second finds it there.
    const std::string logged = TakeLoggedTexts();
    const std::string mkdirLine =
        Line("servicecfg_enum.cpp", "Failed to mkdir [" + kQuarantine + "] errno=17/File exists");
    // Counts every occurrence of the line, so a repeated mkdir failure would give a count above
    // one.
    EXPECT_EQ(1u, [&] {
        size_t count = 0;
        for (size_t at = logged.find(mkdirLine); at != std::string::npos; at = logged.find(mkdirLine, at + 1)) ++count;
        return count;
    }());
}

// A regular file at the quarantine path makes mkdir fail with errno 17 and the move fail with
// errno 20. The invalid file stays where it was, it is still not listed, and the enumeration
// returns 0.
TEST_F(ServiceCfgTest, QuarantineThatIsARegularFileLeavesTheFileInPlace) {
    const std::string d = kDefaultDir + "/";
    WriteAll(d + "bad.cfg", "{}");
    WriteAll(kQuarantine, "not a directory");
    TestList paths;
    ASSERT_EQ(0, VEXAServiceCfgEnum(paths.address()));
    EXPECT_THAT(paths.items(), IsEmpty());
    EXPECT_EQ("{}", ReadAll(d + "bad.cfg"));
    EXPECT_EQ("not a directory", ReadAll(kQuarantine));
    const std::string file = "servicecfg_enum.cpp";
    EXPECT_THAT(TakeLoggedTexts(),
                HasSubstr(Line(file, "Failed to mkdir [" + kQuarantine + "] errno=17/File exists") +
                          Line(file, "Failed to move file [" + d + "bad.cfg] to [" + kQuarantine +
                                         "/bad.cfg] errno=20/Not a directory")));
}

// Without the default directory, both enumerations fail with NLIBC_ERR_OPEN and leave the list
// untouched. A null list is a bad parameter.
TEST_F(ServiceCfgTest, EnumerationWithoutTheDefaultDirectoryFails) {
    fs::remove_all(kDefaultDir);
    TestList list({"kept"});
    EXPECT_EQ(-1, VEXAServiceCfgEnum(list.address()));
    EXPECT_EQ(NLIBC_ERR_OPEN, NLIBCErrorCodeGet());
    EXPECT_EQ(-1, VEXAServiceEnum(list.address()));
    EXPECT_EQ(-1, VEXAServiceEnum(nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_EQ(-1, VEXAServiceCfgEnum(nullptr));
    EXPECT_THAT(list.items(), ElementsAre("kept"));
}

// Returns 1 only when the merged value of is_package is exactly the string "yes", and the runtime
// file counts toward that. With no default file, or one that fails validation, the result is 0
// whatever the runtime file says.
TEST_F(ServiceCfgTest, PackageOnlyForExactlyYes) {
    const struct {
        const char *name;
        const char *defaultFile;  // nullptr: none
        const char *runtimeFile;  // nullptr: none
        int result;
    } cases[] = {
        {"yes", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"is_package":"yes"})", nullptr, 1},
        {"yes from the runtime file", kValid.c_str(), R"({"is_package":"yes"})", 1},
        {"YES", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"is_package":"YES"})", nullptr, 0},
        {"trailing blank", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"is_package":"yes "})", nullptr, 0},
        {"JSON true", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"is_package":true})", nullptr, 0},
        {"no", R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"is_package":"no"})", nullptr, 0},
        {"absent", kValid.c_str(), nullptr, 0},
        {"no default file", nullptr, R"({"is_package":"yes"})", 0},
        {"invalid default file", R"({"is_package":"yes"})", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(FileOf(SERVICECFG_TYPE_DEFAULT, "pkg"));
        fs::remove(FileOf(SERVICECFG_TYPE_RUNTIME, "pkg"));
        if (nullptr != c.defaultFile) Put(SERVICECFG_TYPE_DEFAULT, "pkg", c.defaultFile);
        if (nullptr != c.runtimeFile) Put(SERVICECFG_TYPE_RUNTIME, "pkg", c.runtimeFile);
        EXPECT_EQ(c.result, VEXAServiceIsPackage("pkg"));
    }
    // The name is refused because it holds path parts, so the result is 0 even though the files it
    // would reach exist.
    EXPECT_EQ(0, VEXAServiceIsPackage("../vexaservice.d/pkg")) << "a name that leaves the directories";
}
