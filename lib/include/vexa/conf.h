/* The yes/no keys of the unit's model file "/etc.defaults/vexainfo.conf". */
#ifndef VEXA_CONF_H
#define VEXA_CONF_H

#define SZF_VEXAINFO_CONF "/etc.defaults/vexainfo.conf"

#ifdef __cplusplus
extern "C" {
#endif

int VEXAConfKeyIsYes(const char *szKey);
int VEXAConfSupportUsbdockbay(void);
int VEXAConfSupportRaid(void);
int VEXAConfSupportUart2(void);
int VEXAConfSupportDualHead(void);

#ifdef __cplusplus
}
#endif

#endif
