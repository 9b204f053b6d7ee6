// The run's global state, read by every part of the program.
#include "updater.h"

int gNetInstall = 0;
int gSupportEmmcBoot = 0;
int gGroupUpdate = 0;
char gszVolumePath[32] = "/volume1";
char gszLanguage[8] = "enu";
char gszUpdaterPath[1024] = "";
char gszPatchDir[256] = "";
char gszDevMtdPartition[32] = "";
