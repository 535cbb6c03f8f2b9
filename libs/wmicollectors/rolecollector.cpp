/*
 * Finds out through WMI whether the TermService service is started and keeps the answer in a
 * public flag. initialize does the whole job: it connects, fetches the service object by its path,
 * reads its Started property and stores the result. The flag is meaningful only after initialize
 * has returned true.
 */
#include "rolecollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kRoleCimV2Namespace = QStringLiteral("\\\\.\\root\\cimv2");
// VARIANT_TRUE
constexpr int kRoleVariantTrue = -1;

}  // namespace

RoleCollector::RoleCollector()
    : WMIConnector(kRoleCimV2Namespace)
{
}

bool RoleCollector::initialize()
{
    qDebug() << "RoleCollector::initialize";
    if (!initWMI())
        return false;
    // false stands for a stopped service as well as for one that could not be read; only the log
    // tells them apart.
    termServerRolePresent = isTermServerRolePresentFromWMI();
    return true;
}

void RoleCollector::uninitialize()
{
}

bool RoleCollector::getWMIInterface(const QString &objectPath, vplat::WmiObject *object)
{
    const vplat::HResult hr =
        callServices([&](vplat::WmiServices &services) { return services.getObject(objectPath, object); });
    qDebug() << "Result to get interface for deviceid : " << hr;
    return vplat::succeeded(hr);
}

// The key in the path selects the one instance Win32_TerminalService.Name="TermService". A missing
// object, a failed read and a null value each end in false.
bool RoleCollector::isTermServerRolePresentFromWMI()
{
    const QString path = QStringLiteral("Win32_TerminalService") + QLatin1Char('.') + QStringLiteral("Name")
                         + QLatin1Char('=') + QLatin1Char('"') + QStringLiteral("TermService") + QLatin1Char('"');
    qDebug() << "Find if terminal service role is present";
    vplat::WmiObject service;
    if (!getWMIInterface(path, &service)) {
        qWarning() << "getWMIInterface failed";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    const vplat::HResult hr = getProperty(service, QStringLiteral("Started"), &value, &isNull);
    if (vplat::failed(hr)) {
        qWarning() << " failed." << hr;
        return false;
    }
    if (isNull) {
        qWarning() << "Service Started value NULL";
        return false;
    }
    bool started = false;
    // A value that is already boolean counts as true when it is not zero. Another type is
    // converted first and must then equal -1, the VARIANT form of true; a failed conversion counts
    // as not started.
    if (value.type() == vplat::WmiValue::Bool) {
        started = value.data().toInt() != 0;
    } else {
        vplat::WmiValue asBool;
        started = vplat::succeeded(value.changeType(vplat::WmiValue::Bool, &asBool))
                  && asBool.data().toInt() == kRoleVariantTrue;
    }
    qWarning().noquote() << QStringLiteral("Terminal service started status ")
                                + (started ? QStringLiteral("true") : QStringLiteral("false"));
    return started;
}
