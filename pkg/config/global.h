// The start-up call that fills the settings: Init runs NewConfig on the
// system settings file /etc/config and the product settings file
// /home/pi/karvelon.cfg and drops its results, so that afterwards
// GlobalConfig holds whatever the two files gave, and nothing is reported.
// It is called once, at process start, before the installation steps take
// their start-up values.
#ifndef PKG_CONFIG_GLOBAL_H_
#define PKG_CONFIG_GLOBAL_H_

namespace config {

inline constexpr char kGlobalSettingsFile[] = "/etc/config";
inline constexpr char kProductSettingsFile[] = "/home/pi/karvelon.cfg";

void Init();

}  // namespace config

#endif  // PKG_CONFIG_GLOBAL_H_
