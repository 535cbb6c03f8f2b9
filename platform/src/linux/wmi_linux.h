#pragma once

#include <QString>

// Facts of the real machine behind the built-in WMI classes.
namespace vplat::wmilinux {

// The highest clock speed in MHz of a processor package (index as in OsFacts): the
// cpufreq maximum of its processors, else /proc/cpuinfo's "cpu MHz"; 0 when unknown.
int maxClockSpeedMHz(int package);

// The machine's UUID in upper case: the DMI product UUID when readable (root only on
// most machines), else the systemd machine id written as a UUID; empty when neither is.
QString productUuid();

}  // namespace vplat::wmilinux
