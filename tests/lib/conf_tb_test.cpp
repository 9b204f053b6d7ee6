// The model file's yes/no readers in a unit: their rules of yes, their caches and the dual-head markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <sys/mount.h>
#include <unistd.h>

#include <vexa/conf.h>

#include "child_process.h"
#include "logged_lines.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::MatchesRegex;
using vexa_test::InFreshProcess;
using vexa_test::TakeLogged;
using vexa_test::WriteAll;

// Each case rewrites or removes this file, so every answer below comes from the text that case
// puts here.
const fs::path kModel = "/etc.defaults/vexainfo.conf";
// Marker files the dual-head reader leaves after deciding; a marker already present decides that
// answer before the model file is read.
const fs::path kDualHead = "/tmp/.dualhead";
const fs::path kNotDualHead = "/tmp/.not.dualhead";

// Every reader's answer, as one line that a table can hold. The readers are only ever asked in
// children: a parent's cached answer would be inherited by every later child.
std::string Answers() {
    return "raid=" + std::to_string(VEXAConfSupportRaid()) + " uart2=" + std::to_string(VEXAConfSupportUart2()) +
           " usbdockbay=" + std::to_string(VEXAConfSupportUsbdockbay()) +
           " dualhead=" + std::to_string(VEXAConfSupportDualHead()) +
           " emmc=" + std::to_string(VEXAConfKeyIsYes("support_emmc_boot"));
}

// Lists the present markers as "dualhead " with its trailing blank, then "not.dualhead", so both
// give "dualhead not.dualhead" and neither gives "".
std::string Markers() {
    return std::string(fs::exists(kDualHead) ? "dualhead " : "") + (fs::exists(kNotDualHead) ? "not.dualhead" : "");
}

// fs::remove returns false instead of throwing when a file is absent, so clearing already-clear
// markers is fine.
void ClearMarkers() {
    fs::remove(kDualHead);
    fs::remove(kNotDualHead);
}

// nullptr deletes the model file for the missing-file case; any other text replaces the whole
// content.
void SetModel(const char *content) {
    if (content == nullptr) {
        fs::remove(kModel);
    } else {
        WriteAll(kModel, content);
    }
}

// Case 1 against case 2 shows that the rules differ: supportuart2=YES reads as 0 while lowercase
// yes reads 1, yet raid, usbdockbay, dual head and the emmc key take yes in any case. Of two
// supportraid lines the first decides (no then yes gives raid=0), a key with no value or no '=' is
// 0, and a missing file answers 0 everywhere.
TEST(ConfKeys, EachReaderHasItsOwnRuleOfYes) {
    const struct {
        const char *model;  // nullptr: no model file
        const char *answers;
        const char *markers;  // left behind by the dual-head reader
    } cases[] = {
        {"supportraid=YES\nsupportuart2=YES\nusbdockbay=Yes\nsupport_dual_head=YES\nsupport_emmc_boot=yEs\n",
         "raid=1 uart2=0 usbdockbay=1 dualhead=1 emmc=1", "dualhead "},
        {"supportraid=yes\nsupportuart2=yes\n", "raid=1 uart2=1 usbdockbay=0 dualhead=0 emmc=0", "not.dualhead"},
        // Trimmed and unquoted first; inside the quotes the blanks stay and make the value too long.
        {"usbdockbay=  \"yes\"  \nsupportraid=\" yes \"\nsupportuart2=\"yes\"\n",
         "raid=0 uart2=1 usbdockbay=1 dualhead=0 emmc=0", "not.dualhead"},
        // Five characters do not fit the readers' buffers, however they begin.
        {"supportraid=yesss\nusbdockbay=yes12\nsupport_emmc_boot=yes!!\nsupportuart2=yess\nsupport_dual_head=yesno\n",
         "raid=0 uart2=0 usbdockbay=0 dualhead=0 emmc=0", "not.dualhead"},
        {"supportraid=\nsupportuart2=\nusbdockbay\nsupport_dual_head=\n", "raid=0 uart2=0 usbdockbay=0 dualhead=0 emmc=0",
         "not.dualhead"},
        {"supportraid=no\nsupportraid=yes\n", "raid=0 uart2=0 usbdockbay=0 dualhead=0 emmc=0", "not.dualhead"},
        {nullptr, "raid=0 uart2=0 usbdockbay=0 dualhead=0 emmc=0", "not.dualhead"},
    };
    // Markers are cleared before each case because one left by the previous case would decide the
    // dual-head answer; the fresh process starts with no cached answer.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model ? c.model : "no model file");
        ClearMarkers();
        SetModel(c.model);
        EXPECT_EQ(c.answers, InFreshProcess(Answers));
        // Every case leaves exactly one marker, even with no model file, where the reader writes
        // .not.dualhead.
        EXPECT_EQ(c.markers, Markers());
    }
}

TEST(ConfKeys, CachedAnswersOutliveEditsOfTheModelFile) {
    ClearMarkers();
    SetModel("supportraid=yes\nsupportuart2=yes\nusbdockbay=yes\nsupport_dual_head=yes\nsupport_emmc_boot=yes\n");
    // One process asks twice: the second round sees the edited file and the removed marker, yet
    // only emmc changes, since the other four answers stay cached in the process.
    const std::string got = InFreshProcess([] {
        const std::string first = Answers();
        SetModel("supportraid=no\n");
        fs::remove(kDualHead);
        return first + "\n" + Answers();
    });
    // Only the key check reads the file again.
    EXPECT_EQ("raid=1 uart2=1 usbdockbay=1 dualhead=1 emmc=1\nraid=1 uart2=1 usbdockbay=1 dualhead=1 emmc=0", got);
    // The second, cached dual-head answer does not write its marker again, so the one removed in
    // the child stays gone.
    EXPECT_EQ("", Markers());
}

TEST(ConfKeys, DualHeadMarkersDecideBeforeTheModelFile) {
    // .dualhead wins over .not.dualhead and over the model file; .not.dualhead alone gives 0 even
    // with yes in the file; with neither marker the file decides and the reader writes the
    // matching marker. Markers already present are left as they are.
    const struct {
        bool dualHead, notDualHead;
        const char *model;
        int answer;
        const char *markers;
    } cases[] = {
        {true, false, "support_dual_head=no\n", 1, "dualhead "},
        {true, true, "support_dual_head=no\n", 1, "dualhead not.dualhead"},
        {false, true, "support_dual_head=yes\n", 0, "not.dualhead"},
        {false, false, "support_dual_head=yes\n", 1, "dualhead "},
        {false, false, "support_dual_head=no\n", 0, "not.dualhead"},
        {false, false, "other=1\n", 0, "not.dualhead"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.dualHead ? " with .dualhead" : "") +
                     (c.notDualHead ? " with .not.dualhead" : ""));
        ClearMarkers();
        if (c.dualHead) WriteAll(kDualHead, "");
        if (c.notDualHead) WriteAll(kNotDualHead, "");
        SetModel(c.model);
        // The lambda captures nothing, so it reads only the markers and file this case set up.
        EXPECT_EQ(std::to_string(c.answer), InFreshProcess([] { return std::to_string(VEXAConfSupportDualHead()); }));
        EXPECT_EQ(c.markers, Markers());
    }
}

TEST(ConfKeys, UnwritableTmpIsLoggedAndTheAnswerStands) {
    // A read-only tmpfs over /tmp makes the marker touch fail with EROFS; being empty, it also
    // holds no marker, so the model file decides the answer.
    ASSERT_EQ(0, mount("vexa-ro-tmp", "/tmp", "tmpfs", MS_RDONLY, "size=16k")) << std::strerror(errno);
    // Captured lines start with the priority number and a blank, as the regex below expects.
    const std::string err = std::to_string(LOG_ERR) + " ";
    const std::string readOnly = std::strerror(EROFS);
    // Each row pairs a model with its answer and the marker it tries to touch, already escaped for
    // the regex.
    for (const auto &[model, answer, marker] : {std::tuple{"support_dual_head=yes\n", 1, "/tmp/\\.dualhead"},
                                                std::tuple{"support_dual_head=no\n", 0, "/tmp/\\.not\\.dualhead"}}) {
        SCOPED_TRACE(model);
        SetModel(model);
        const std::string got = InFreshProcess([] {
            // The capture is cleared in the child so that only the lines of this one call are
            // compared.
            vexa_test::gLogLines.clear();
            const int dualHead = VEXAConfSupportDualHead();
            return std::to_string(dualHead) + "\n" + TakeLogged();
        });
        // The touch's own line, then the reader's.
        EXPECT_THAT(got, MatchesRegex(std::to_string(answer) + "\n" + err + "file_touch\\.cpp:[0-9]+ file exist: " + marker +
                                      ", errno=" + readOnly + "\n" + err +
                                      "conf_support_dual_head\\.cpp:[0-9]+ Failed to touch '" + marker + "'\n"));
    }
    // The expectations above do not stop the test, so the real /tmp is always mounted back for
    // later tests.
    EXPECT_EQ(0, umount("/tmp"));
}

}  // namespace
