#include "vplat/directoryservices.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/statefiles.h"

#include <QJsonObject>

namespace vplat {

DirectoryServices::DirectoryServices(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString DirectoryServices::fileName()
{
    return QStringLiteral("directory.json");
}

Win32Error DirectoryServices::joinInformation(QString *name, JoinStatus *status) const
{
    if (const auto fault = Faults(m_hostRoot).take(QStringLiteral("directory"), QStringLiteral("joinInformation"))) {
        setLastError(Win32Error(*fault));
        return Win32Error(*fault);
    }
    const QJsonObject join = StateFiles(m_hostRoot).read(fileName()).value(QStringLiteral("join")).toObject();
    const QString kind = join.value(QStringLiteral("status")).toString(QStringLiteral("workgroup"));
    JoinStatus result = Unknown;
    if (kind.compare(QLatin1String("domain"), Qt::CaseInsensitive) == 0)
        result = Domain;
    else if (kind.compare(QLatin1String("workgroup"), Qt::CaseInsensitive) == 0)
        result = Workgroup;
    else if (kind.compare(QLatin1String("unjoined"), Qt::CaseInsensitive) == 0)
        result = Unjoined;
    if (status)
        *status = result;
    if (name) {
        *name = join.value(QStringLiteral("name")).toString();
        if (name->isEmpty() && result == Workgroup)
            *name = QStringLiteral("WORKGROUP");
    }
    return ErrorSuccess;
}

}  // namespace vplat
