// The flash's requests file: how a program that runs under the emulator reaches the flash's
// driver. qemu-user passes on only the requests it knows how to translate, and the MTD requests
// are none of them, so the driver library built for the program's processor carries each request
// on an MTD device to the flash daemon as one write of a record to this file of the daemon's
// mount, and reads the answer back from the same open file. The daemon serves it as the ioctl it
// stands for, in the same single queue as every other request: the same log line, the same
// knobs and power cuts, the same requester.
#pragma once

#include <cstdint>

namespace flash {

// Beside mtd0 ... mtd5 in the daemon's mount (the unit's /.testbed/mtd).
constexpr const char *kRequestsName = "requests";

// The largest argument of a request the driver knows: MEMGETINFO's 32 bytes.
constexpr unsigned kRequestArgumentSize = 64;

struct ForwardedRequest {
    uint32_t device;   // N of /dev/mtdN
    uint32_t request;  // the ioctl's number as the program gave it
    unsigned char argument[kRequestArgumentSize];  // the bytes the request hands to the driver
};

struct ForwardedAnswer {
    int32_t result;    // 0, or minus the errno
    unsigned char argument[kRequestArgumentSize];  // the bytes the driver hands back
};

}  // namespace flash
