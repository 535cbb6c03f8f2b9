/*
 * Reads two terminal-service settings from WMI: whether connections are allowed and the
 * session-broker drain mode. After initialize has connected, one call takes the first settings
 * instance, fetches both properties and converts them to integers. The outputs are written only
 * after both fetches have succeeded.
 */
#include "tssettingscollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kTSSettingsNamespace = QStringLiteral("\\\\.\\root\\cimv2\\TerminalServices");

}  // namespace

TSSettingsCollector::TSSettingsCollector()
    : WMIConnector(kTSSettingsNamespace)
{
}

bool TSSettingsCollector::initialize()
{
    qDebug() << "TSSettingsCollector::initialize";
    return initWMI();
}

void TSSettingsCollector::uninitialize()
{
}

bool TSSettingsCollector::readAllowTSConnectionsNDrainMode(int &allowTSConnections, int &sessionBrokerDrainMode)
{
    qDebug() << "TSSettingsCollector::readAllowTSConnectionsNDrainMode";
    vplat::WmiObject setting;
    if (verifyAndReturnUniqueEnumInstance(QStringLiteral("Win32_TerminalServiceSetting"), &setting) != 0) {
        qDebug() << "failed to get interface";
        return false;
    }
    // Names and values share their index: 0 is AllowTSConnections, 1 is SessionBrokerDrainMode.
    const QString names[] = {QStringLiteral("AllowTSConnections"), QStringLiteral("SessionBrokerDrainMode")};
    vplat::WmiValue values[2];
    for (int i = 0; i < 2; ++i) {
        bool isNull = false;
        const vplat::HResult hr = getProperty(setting, names[i], &values[i], &isNull);
        if (vplat::failed(hr) || isNull) {
            qDebug().noquote() << QStringLiteral("Get failed for ") + names[i] + QStringLiteral(" with HRESULT ")
                                      + QString::number(hr);
            // Leaves before either output is touched, even when the first property was read.
            return false;
        }
    }
    qint32 drainMode = 0;
    qint32 allow = 0;
    // The drain mode is converted and stored first. If the other conversion then fails, the call
    // returns false with sessionBrokerDrainMode already updated, so callers should use the outputs
    // only after true.
    if (vplat::failed(toInt32(values[1], &drainMode))) {
        qWarning() << "Exception caught.";
        return false;
    }
    sessionBrokerDrainMode = drainMode;
    if (vplat::failed(toInt32(values[0], &allow))) {
        qWarning() << "Exception caught.";
        return false;
    }
    allowTSConnections = allow;
    return true;
}
