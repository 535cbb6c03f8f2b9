/*
 * Reads single facts about the machine from WMI: BIOS UUID, operating system texts, boot time and
 * video controllers. The text getters go through readLoggedText, which adds logging around
 * readFirstInstanceText; the boot time uses the latter directly and then parses the text. The
 * video controllers need a query of their own because there can be several. initialize must have
 * succeeded before the getters can deliver anything.
 */
#include "systeminfocollector.h"

#include "vplat/errors.h"

#include <QDateTime>
#include <QtDebug>

namespace {

const QString kSystemInfoCimV2Namespace = QStringLiteral("\\\\.\\root\\cimv2");
const QString kSystemInfoOsClass = QStringLiteral("Win32_OperatingSystem");

}  // namespace

SystemInfoCollector::SystemInfoCollector()
    : WMIConnector(kSystemInfoCimV2Namespace)
{
}

bool SystemInfoCollector::initialize()
{
    qDebug() << "SystemInfoCollector::initialize";
    return initWMI();
}

void SystemInfoCollector::uninitialize()
{
}

bool SystemInfoCollector::readFirstInstanceText(const QString &className, const QString &property, QString *text)
{
    vplat::WmiObject instance;
    // Zero is the success result here; another value means there is no instance to read.
    const int found = verifyAndReturnUniqueEnumInstance(className, &instance);
    if (found != 0) {
        qDebug() << "failed to get interface";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    vplat::HResult hr = getProperty(instance, property, &value, &isNull);
    // The conversion result replaces hr, so the single check below covers both a failed read and a
    // failed conversion. A null value skips the conversion and is caught by its own flag.
    if (vplat::succeeded(hr) && !isNull)
        hr = toText(value, text);
    if (vplat::failed(hr) || isNull) {
        qDebug().noquote() << QStringLiteral("Get failed for ") + property + QStringLiteral(" with HRESULT ")
                                  + QString::number(hr);
        return false;
    }
    return true;
}

// findText is logged before the read and valueLine in front of the value found. A failed read
// returns an empty string, which callers cannot tell from a property that is itself empty.
QString SystemInfoCollector::readLoggedText(const char *findText, const QString &className, const QString &property,
                                            const char *valueLine)
{
    qDebug() << findText;
    QString text;
    if (!readFirstInstanceText(className, property, &text))
        return QString();
    qWarning() << valueLine << text;
    return text;
}

QString SystemInfoCollector::getBiosGUID()
{
    return readLoggedText("Find if BIOS GUID is present", QStringLiteral("Win32_ComputerSystemProduct"),
                          QStringLiteral("uuid"), "BIOS UUID ");
}

QString SystemInfoCollector::getOSDescription()
{
    return readLoggedText("Find if OS Description is present", kSystemInfoOsClass, QStringLiteral("caption"),
                          "OS Description");
}

QString SystemInfoCollector::getWindowsVer()
{
    return readLoggedText("Find if OS Version is present", kSystemInfoOsClass, QStringLiteral("version"),
                          "OS Version");
}

qint64 SystemInfoCollector::getWindowsLastBootupTime()
{
    qDebug() << "Find Last boot time is present";
    QString text;
    // Zero doubles as the failure value, both here and in the parser.
    if (!readFirstInstanceText(kSystemInfoOsClass, QStringLiteral("LastBootUpTime"), &text))
        return 0;
    qDebug() << "OS Last bootup time" << text;
    return bootTimeFromCimText(text);
}

qint64 SystemInfoCollector::bootTimeFromCimText(const QString &text)
{
    // The first 14 characters hold date and time down to the second: "20240131083000.500000+060"
    // is cut to "20240131083000", which is 08:30:00 on 31 January 2024.
    const QString stamp = text.left(14);
    // QDateTime's parser takes a sign or a blank for a digit: only fourteen digits count.
    bool digits = stamp.size() == 14;
    for (const QChar c : stamp)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // Text that is too short or has a non-digit becomes an invalid QDateTime, and so does an
    // impossible date such as month 13. Both therefore end in the one check below.
    const QDateTime local = digits ? QDateTime::fromString(stamp, QStringLiteral("yyyyMMddHHmmss")) : QDateTime();
    if (!local.isValid()) {
        qWarning() << "Invalid bootup time";
        return 0;
    }
    // The parsed value is local time, so the result depends on the time zone set on the machine
    // that runs this.
    return local.toUTC().toMSecsSinceEpoch();
}

void SystemInfoCollector::getGpuDriverVersion(QString &driverVersion, QString &gpuName, int &gpuCount)
{
    qDebug() << "Find if gpu driver Version is present";
    // Reset before the query, so a failed query reports 0 controllers while both texts keep what
    // the caller passed.
    gpuCount = 0;
    vplat::WmiEnumerator controllers;
    // Made once, without the lost-connection rule; without a connection there is no query.
    const vplat::HResult hr =
        m_connected ? m_services.execQuery(QStringLiteral("WQL"),
                                           QStringLiteral("Select * from ") + QStringLiteral("Win32_VideoController")
                                               + QStringLiteral(" Where VideoProcessor IS NOT NULL"),
                                           vplat::WbemFlagForwardOnly, &controllers)
                    : vplat::HrRpcServerUnavailable;
    if (vplat::failed(hr)) {
        qDebug() << "failed to get interface";
        return;
    }
    // Any result other than HrOk ends the loop, so an error part-way keeps the controllers counted
    // so far.
    for (;;) {
        vplat::WmiObject controller;
        // Waits for each controller: a short time-out would end the count at the first slow
        // answer and lose the controllers after it.
        if (nextEnumObject(controllers, &controller, QStringLiteral("Win32_VideoController")) != vplat::HrOk)
            break;
        vplat::WmiValue value;
        bool isNull = false;
        QString text;
        // Each text is replaced only by a value that was read and converted. With two controllers,
        // of which the second has no driver version, the version comes from the first and the name
        // from the second.
        if (vplat::succeeded(getProperty(controller, QStringLiteral("DriverVersion"), &value, &isNull)) && !isNull
            && vplat::succeeded(toText(value, &text)))
            driverVersion = text;
        if (vplat::succeeded(getProperty(controller, QStringLiteral("Name"), &value, &isNull)) && !isNull
            && vplat::succeeded(toText(value, &text)))
            gpuName = text;
        // Counts the controller even when neither of its texts could be read.
        ++gpuCount;
    }
    qDebug() << "GPU Driver version :" << driverVersion;
    qDebug() << "GPU Product Name : " << gpuName;
    qDebug() << "GPU count is :" << gpuCount;
}
