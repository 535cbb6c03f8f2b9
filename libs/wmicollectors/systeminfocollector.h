#pragma once

#include "wmiconnector.h"

#include <QString>

// One-off readings of the machine: BIOS UUID, the operating system's caption, version and
// last boot time, and the GPU driver. Made for one reading on a thread that has COM.
class SystemInfoCollector : public WMIConnector {
public:
    SystemInfoCollector();

    bool initialize() override;
    // The connection stays until the collector goes.
    void uninitialize() override;

    // Empty when WMI gives nothing.
    QString getBiosGUID();
    QString getOSDescription();
    QString getWindowsVer();
    // Milliseconds since 1970-01-01T00:00:00 UTC; 0 when WMI gives no valid time.
    qint64 getWindowsLastBootupTime();
    // The video controllers that have a video processor: the last one's driver version and name
    // (each only when it had one) and their number. The texts are left as the
    // caller passed them when there is no such controller.
    void getGpuDriverVersion(QString &driverVersion, QString &gpuName, int &gpuCount);

    // The boot time in a CIM date-time ("yyyyMMddHHmmss", then the fraction of a second and
    // the UTC offset, which are not used), read as the machine's local time; 0 when its
    // first 14 characters are no valid date-time.
    static qint64 bootTimeFromCimText(const QString &text);

private:
    // One property of the first instance of the class as text; false with the text alone
    // when WMI gives none.
    bool readFirstInstanceText(const QString &className, const QString &property, QString *text);
    QString readLoggedText(const char *findText, const QString &className, const QString &property,
                           const char *valueLine);
};
