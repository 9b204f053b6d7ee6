// The reboot diversion and the power-on scheduling behind it. The update run calls none of them.
#pragma once

// 1 in the installer environment (no "/initrd"), else 0.
int UPDTIsNetInstall(void);
// Lets tarvd end (or kills it), then has the hardware power the unit on again one to three
// minutes from now: 0, or -1 (logged).
int UPDTScheduleNextPowerOn(void);
// The updater of the working directory in the place of "/sbin/reboot", the system's program kept
// as "/sbin/reboot.bak" (and, in the installed system, copied to "/sbin/poweroff" and
// "/sbin/halt"): 0, -1, or the failed copy command's status.
int UPDTDivertReboot(void);
// The system's program back at "/sbin/reboot" (and, in the installed system, "/sbin/poweroff"
// and "/sbin/halt" links to it): 0, -1, or the failed link command's status.
int UPDTRestoreReboot(void);
// For an invocation path whose last component is "reboot": the next power-on, then
// "/sbin/poweroff" (not run when the scheduling failed); 0. Any other name: 1. NULL: -1.
int UPDTHandleReboot(const char *szArgv0);
