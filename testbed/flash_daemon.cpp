// The unit's flash: a FUSE file system whose files mtd0 to mtd5 are windows onto one NOR flash
// image, bound over the unit's /dev/mtdN, and which answers reads, writes and MTD requests as
// the unit's driver does, with an operations log, fault knobs and power-cut points.
//
// Usage: testbed-flashd --image FILE --windows FILE --log FILE --cut-log FILE [--fis-dir-at OFFSET]
//            [--erase-size BYTES] [--erase-size mtdN=BYTES]... [--locked] [--fault SPEC]...
//            [--cut SPEC]... [--fsname NAME] MOUNTPOINT
//
// The windows start as the FIS directory at OFFSET of the image names them; they are written to
// the windows file then and whenever one moves. Once mounted the daemon says "ready" on its
// standard output and serves until SIGTERM. SIGUSR1 arms the knobs and cut points: they count
// the requests from then on (the testbed sends it just before the unit's command starts).
//
// One request at a time (single-threaded loop), so the log's order is the order of the requests.
#define FUSE_USE_VERSION 35

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "flash_device.h"
#include "flash_knobs.h"
#include "flash_layout.h"
#include "flash_requests.h"

namespace {

struct Options {
    std::string image, windows, log, cut_log, mountpoint, fsname = "testbed-flash";
    uint64_t fis_dir_at = 0xFF0000;
    uint32_t erase_size = 0x10000;
    uint32_t device_erase[flash::kDeviceCount] = {};
    bool locked = false;
};

Options gOptions;
flash::Device gDevice;
flash::Knobs gKnobs;
int gLogFd = -1;
volatile sig_atomic_t gArmed = 0;

void OnArm(int) { gArmed = 1; }

void Append(int fd, const std::string &line) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
}

// The requesting program's name, as the kernel keeps it.
std::string Requester() {
    fuse_context *context = fuse_get_context();
    pid_t pid = nullptr != context ? context->pid : 0;
    std::string comm;
    if (pid <= 0 || !flash::ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", &comm) || comm.empty()) {
        return "?";
    }
    if (comm.back() == '\n') comm.pop_back();
    for (char &c : comm) {
        if (c == ' ') c = '_';
    }
    return comm;
}

// One line of the operations log: "PROGRAM WHAT".
void Log(const std::string &what, const std::string &program = Requester()) {
    Append(gLogFd, program + " " + what + "\n");
}

// The open files: a close reaches the daemon without its requester, so the opener is kept. The
// requests file is no device: it keeps the answer to the last request written to it instead.
constexpr int kRequestsFile = flash::kDeviceCount;
struct OpenFile {
    int device = -1;
    std::string program;
    flash::ForwardedAnswer answer{};
};
std::vector<OpenFile> gOpenFiles;

bool IsRequestsPath(const char *path) { return '/' == path[0] && 0 == std::strcmp(path + 1, flash::kRequestsName); }

int DeviceOfFile(const fuse_file_info *fi) { return gOpenFiles[fi->fh].device; }

std::string Result(long result) {
    return result < 0 ? "-1 " + flash::ErrnoName(static_cast<int>(-result)) : std::to_string(result);
}
std::string Bytes(long result) { return result < 0 ? Result(result) : flash::Hex(static_cast<uint64_t>(result)); }

// The power goes: the requester's whole process group (the program and its cp or dd children)
// is killed. A requester in the testbed's own group is killed alone.
void CutPower(const char *when, const std::string &spec) {
    fuse_context *context = fuse_get_context();
    pid_t pid = nullptr != context ? context->pid : 0;
    pid_t group = pid > 0 ? getpgid(pid) : -1;
    if (group > 1 && group != getpgrp()) {
        kill(-group, SIGKILL);
    } else if (pid > 1) {
        kill(pid, SIGKILL);
    }
    Log(std::string("cut ") + when + " " + spec);
    int fd = open(gOptions.cut_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        Append(fd, spec + "\n");
        close(fd);
    }
}

// Counts one request with the knobs. Before a request that the power cut stops, true.
bool Counted(flash::Op op, int device, flash::Verdict *verdict) {
    if (gArmed) gKnobs.Arm();
    *verdict = gKnobs.Count(op, device);
    if (!verdict->cut_before) return false;
    CutPower("before", verdict->cut);
    return true;
}

void Finish(const flash::Verdict &verdict) {
    if (verdict.cut_after) CutPower("after", verdict.cut);
}

std::string Fault(const flash::Verdict &verdict) { return verdict.fail_errno ? " fault" : ""; }

int DeviceOfPath(const char *path) {
    std::optional<int> device = '/' == path[0] ? flash::ParseDevice(path + 1) : std::nullopt;
    return device && nullptr != gDevice.WindowOf(*device) ? *device : -1;
}

std::string Name(int device) { return "mtd" + std::to_string(device); }

void *Init(fuse_conn_info *, fuse_config *config) {
    // No cache anywhere: every read and write reaches the flash, and sizes follow moved windows.
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof(*st));
    if (0 == std::strcmp(path, "/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (IsRequestsPath(path)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = sizeof(flash::ForwardedAnswer);
        return 0;
    }
    int device = DeviceOfPath(path);
    if (device < 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(gDevice.WindowOf(device)->size);
    return 0;
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    if (0 != std::strcmp(path, "/")) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const flash::Window &w : gDevice.windows()) {
        fill(buffer, Name(w.device).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

std::string Mode(int flags) {
    std::string mode = O_WRONLY == (flags & O_ACCMODE) ? "wronly" : O_RDWR == (flags & O_ACCMODE) ? "rdwr" : "rdonly";
    if (flags & O_TRUNC) mode += ",trunc";
    if (flags & O_APPEND) mode += ",append";
    return mode;
}

void TakeSlot(int device, std::string program, fuse_file_info *fi) {
    size_t slot = 0;
    while (slot < gOpenFiles.size() && gOpenFiles[slot].device >= 0) ++slot;
    if (slot == gOpenFiles.size()) gOpenFiles.emplace_back();
    gOpenFiles[slot] = {device, std::move(program), {}};
    fi->fh = slot;
    fi->direct_io = 1;
}

int Open(const char *path, fuse_file_info *fi) {
    // The carrier of another process's requests is neither counted nor logged: the requests are.
    if (IsRequestsPath(path)) {
        TakeSlot(kRequestsFile, "", fi);
        return 0;
    }
    int device = DeviceOfPath(path);
    if (device < 0) return -ENOENT;
    flash::Verdict verdict;
    if (Counted(flash::Op::kOpen, device, &verdict)) return -EIO;
    int result = -verdict.fail_errno;
    std::string program = Requester();
    Log("open " + Name(device) + " " + Mode(fi->flags) + " -> " + Result(result) + Fault(verdict), program);
    if (0 == result) TakeSlot(device, program, fi);
    Finish(verdict);
    return result;
}

// O_TRUNC on a character device does nothing; so here.
int Truncate(const char *path, off_t size, fuse_file_info *) {
    int device = DeviceOfPath(path);
    if (device < 0) return -ENOENT;
    Log("truncate " + Name(device) + " size=" + flash::Hex(static_cast<uint64_t>(size)) + " -> 0 ignored");
    return 0;
}

int Release(const char *, fuse_file_info *fi) {
    OpenFile &file = gOpenFiles[fi->fh];
    if (kRequestsFile != file.device) Log("close " + Name(file.device), file.program);
    file.device = -1;
    return 0;
}

int Read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
    int device = DeviceOfFile(fi);
    if (kRequestsFile == device) {
        const flash::ForwardedAnswer &answer = gOpenFiles[fi->fh].answer;
        if (0 != offset || size < sizeof(answer)) return -EINVAL;
        std::memcpy(buffer, &answer, sizeof(answer));
        return static_cast<int>(sizeof(answer));
    }
    flash::Verdict verdict;
    if (Counted(flash::Op::kRead, device, &verdict)) return -EIO;
    ssize_t result = verdict.fail_errno ? -verdict.fail_errno
                                        : gDevice.Read(device, static_cast<uint64_t>(offset), size, buffer);
    Log("read " + Name(device) + " offset=" + flash::Hex(static_cast<uint64_t>(offset)) +
        " length=" + flash::Hex(size) + " -> " + Bytes(result) + Fault(verdict));
    Finish(verdict);
    return static_cast<int>(result);
}

int Serve(int device, unsigned int cmd, void *data);

// A request carried by the requests file: served as the ioctl it stands for, its answer kept for
// the read that follows.
int ServeForwarded(const char *data, size_t size, off_t offset, fuse_file_info *fi) {
    flash::ForwardedRequest request;
    if (0 != offset || size != sizeof(request)) return -EINVAL;
    std::memcpy(&request, data, sizeof(request));
    if (request.device >= static_cast<uint32_t>(flash::kDeviceCount) ||
        nullptr == gDevice.WindowOf(static_cast<int>(request.device))) {
        return -ENODEV;
    }
    flash::ForwardedAnswer &answer = gOpenFiles[fi->fh].answer;
    std::memcpy(answer.argument, request.argument, sizeof(answer.argument));
    answer.result = Serve(static_cast<int>(request.device), request.request, answer.argument);
    return static_cast<int>(size);
}

int Write(const char *, const char *data, size_t size, off_t offset, fuse_file_info *fi) {
    int device = DeviceOfFile(fi);
    if (kRequestsFile == device) return ServeForwarded(data, size, offset, fi);
    flash::Verdict verdict;
    if (Counted(flash::Op::kWrite, device, &verdict)) return -EIO;
    ssize_t result = verdict.fail_errno
                         ? -verdict.fail_errno
                         : gDevice.Write(device, static_cast<uint64_t>(offset), data, size, verdict.corrupt);
    Log("write " + Name(device) + " offset=" + flash::Hex(static_cast<uint64_t>(offset)) +
        " length=" + flash::Hex(size) + " -> " + Bytes(result) + Fault(verdict) +
        (verdict.corrupt && result > 0 ? " badwrite" : ""));
    Finish(verdict);
    return static_cast<int>(result);
}

std::string Range(const erase_info_user &range) {
    return " start=" + flash::Hex(range.start) + " length=" + flash::Hex(range.length);
}

// One MTD request: its kind, its arguments for the log, and what it does.
template <typename Action>
int Request(flash::Op op, int device, const std::string &arguments, Action action) {
    flash::Verdict verdict;
    if (Counted(op, device, &verdict)) return -EIO;
    std::string answer;
    int result = verdict.fail_errno ? -verdict.fail_errno : action(&answer);
    Log(std::string(flash::OpName(op)) + " " + Name(device) + arguments + " -> " + Result(result) +
        (result == 0 ? answer : "") + Fault(verdict));
    Finish(verdict);
    return result;
}

// One MTD request on a device, from the kernel's ioctl or from the requests file.
int Serve(int device, unsigned int cmd, void *data) {
    switch (cmd) {
    case MEMGETINFO:
        return Request(flash::Op::kGetInfo, device, "", [&](std::string *answer) {
            auto *info = static_cast<mtd_info_user *>(data);
            int result = gDevice.GetInfo(device, info);
            *answer = " size=" + flash::Hex(info->size) + " erasesize=" + flash::Hex(info->erasesize);
            return result;
        });
    case MEMERASE: {
        erase_info_user range;
        std::memcpy(&range, data, sizeof(range));
        return Request(flash::Op::kErase, device, Range(range),
                       [&](std::string *) { return gDevice.Erase(device, range.start, range.length); });
    }
    case MEMLOCK:
    case MEMUNLOCK: {
        erase_info_user range;
        std::memcpy(&range, data, sizeof(range));
        bool lock = MEMLOCK == cmd;
        return Request(lock ? flash::Op::kLock : flash::Op::kUnlock, device, Range(range), [&](std::string *) {
            return gDevice.SetLock(device, range.start, range.length, lock);
        });
    }
    case flash::kPartitionSizeRequest: {
        flash::PartitionSizeRequest place;
        std::memcpy(&place, data, sizeof(place));
        std::string arguments = " offset=" + flash::Hex(place.offset) + " size=" + flash::Hex(place.size);
        return Request(flash::Op::kPartSize, device, arguments, [&](std::string *) {
            int result = gDevice.MovePartition(device, place.offset, place.size);
            if (0 == result) flash::ReplaceFile(gOptions.windows, flash::FormatWindows(gDevice.windows()));
            return result;
        });
    }
    case flash::kFisEntryRequest: {
        flash::FisEntryRequest entry;
        std::memcpy(&entry, data, sizeof(entry));
        std::string name(entry.name, strnlen(entry.name, sizeof(entry.name)));
        std::string arguments = " name=\"" + flash::PrintableName(name) + "\" base=" + flash::Hex(entry.flash_base) +
                                " size=" + flash::Hex(entry.size) + " datalen=" + flash::Hex(entry.data_length);
        return Request(flash::Op::kFisEntry, device, arguments,
                       [&](std::string *) { return gDevice.RewriteFisEntry(entry); });
    }
    default:
        // Like the driver: a request it does not know.
        Log("ioctl " + Name(device) + " request=" + flash::Hex(cmd) + " -> -1 ENOTTY");
        return -ENOTTY;
    }
}

int Ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int, void *data) {
    int device = DeviceOfFile(fi);
    if (kRequestsFile == device) return -ENOTTY;
    return Serve(device, cmd, data);
}

[[noreturn]] void Usage(const std::string &why) {
    std::fprintf(stderr, "testbed-flashd: %s\n", why.c_str());
    std::exit(2);
}

void ParseOptions(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        std::string error;
        if (arg == "--image") {
            gOptions.image = value();
        } else if (arg == "--windows") {
            gOptions.windows = value();
        } else if (arg == "--log") {
            gOptions.log = value();
        } else if (arg == "--cut-log") {
            gOptions.cut_log = value();
        } else if (arg == "--fsname") {
            gOptions.fsname = value();
        } else if (arg == "--fis-dir-at") {
            std::optional<uint64_t> at = flash::ParseNumber(value());
            if (!at) Usage("--fis-dir-at needs an offset");
            gOptions.fis_dir_at = *at;
        } else if (arg == "--erase-size") {
            std::string_view spec = value();
            size_t equals = spec.find('=');
            std::optional<int> device;
            if (equals != std::string_view::npos && !(device = flash::ParseDevice(spec.substr(0, equals)))) {
                Usage("--erase-size needs BYTES or mtdN=BYTES");
            }
            std::optional<uint64_t> size = flash::ParseNumber(device ? spec.substr(equals + 1) : spec);
            if (!size || 0 == *size || *size > 0xFFFFFFFFu) Usage("--erase-size needs a size from 1 to 0xffffffff");
            (device ? gOptions.device_erase[*device] : gOptions.erase_size) = static_cast<uint32_t>(*size);
        } else if (arg == "--locked") {
            gOptions.locked = true;
        } else if (arg == "--fault") {
            if (!gKnobs.AddFault(value(), &error)) Usage("--fault: " + error);
        } else if (arg == "--cut") {
            if (!gKnobs.AddCut(value(), &error)) Usage("--cut: " + error);
        } else if (gOptions.mountpoint.empty() && !arg.empty() && arg[0] != '-') {
            gOptions.mountpoint = arg;
        } else {
            Usage("unknown argument: " + std::string(arg));
        }
    }
    if (gOptions.image.empty() || gOptions.windows.empty() || gOptions.log.empty() || gOptions.cut_log.empty() ||
        gOptions.mountpoint.empty()) {
        Usage("--image, --windows, --log, --cut-log and MOUNTPOINT are needed");
    }
}

[[noreturn]] void Fail(const std::string &why) {
    std::fprintf(stderr, "testbed-flashd: %s\n", why.c_str());
    std::exit(1);
}

// The device and its windows, from the directory in the image.
void OpenFlash() {
    int fd = open(gOptions.image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || 0 != fstat(fd, &st)) Fail(gOptions.image + ": " + std::strerror(errno));
    std::vector<flash::FisEntry> entries;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    bool read = gOptions.fis_dir_at < size &&
                flash::ReadFisDirectory(fd, gOptions.fis_dir_at, size - gOptions.fis_dir_at, &entries);
    close(fd);
    if (!read) Fail("no FIS directory can be read at " + flash::Hex(gOptions.fis_dir_at) + " of " + gOptions.image);
    std::vector<flash::Window> windows = flash::WindowsOfDirectory(entries);
    for (flash::Window &w : windows) {
        w.erase_size = gOptions.device_erase[w.device] ? gOptions.device_erase[w.device] : gOptions.erase_size;
    }
    std::string error;
    if (!gDevice.Open(gOptions.image, windows, &error)) Fail(error);
    if (gOptions.locked) gDevice.LockAll();
    for (const auto &[offset, bit] : gKnobs.stuck_bits()) {
        if (!gDevice.AddStuckBit(offset, bit)) Fail("a stuck bit past the flash's end: " + flash::Hex(offset));
    }
    if (!flash::ReplaceFile(gOptions.windows, flash::FormatWindows(gDevice.windows()))) {
        Fail(gOptions.windows + ": " + std::strerror(errno));
    }
}

}  // namespace

int main(int argc, char **argv) {
    ParseOptions(argc, argv);
    OpenFlash();
    gLogFd = open(gOptions.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (gLogFd < 0) Fail(gOptions.log + ": " + std::strerror(errno));

    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.truncate = Truncate;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.ioctl = Ioctl;

    std::string mount_options = "fsname=" + gOptions.fsname + ",subtype=testbed-flash";
    std::vector<char *> fuse_argv = {argv[0], const_cast<char *>("-o"), mount_options.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
    fuse *fs = fuse_new(&args, &ops, sizeof(ops), nullptr);
    if (nullptr == fs) Fail("fuse_new failed");
    if (0 != fuse_mount(fs, gOptions.mountpoint.c_str())) Fail("cannot mount at " + gOptions.mountpoint);
    fuse_session *session = fuse_get_session(fs);
    struct sigaction arm {};
    arm.sa_handler = OnArm;
    sigaction(SIGUSR1, &arm, nullptr);
    if (0 != fuse_set_signal_handlers(session)) Fail("cannot set the signal handlers");

    std::printf("ready\n");
    std::fflush(stdout);
    int status = fuse_loop(fs);

    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    close(gLogFd);
    // A signal ends the loop with its number; a failure with minus an errno.
    return status < 0 ? 1 : 0;
}
