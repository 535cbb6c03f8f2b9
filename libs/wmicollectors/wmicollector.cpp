#include "wmicollector.h"

#include "vplat/host.h"

#include <QtDebug>

WMICollector::WMICollector(const QString &namespacePath)
    : WMIConnector(namespacePath)
{
}

WMICollector::~WMICollector()
{
    m_refresher.release();
}

void WMICollector::uninitialize()
{
    disconnectWMI();
    m_refresher.release();
}

bool WMICollector::initWMI()
{
    if (WMIConnector::initWMI()) {
        m_refresher.release();
        const vplat::HResult hr = vplat::Host::instance().wmi().createRefresher(&m_refresher);
        if (vplat::failed(hr)) {
            qWarning().nospace() << "Failed to get IWbemRefresher. " << hr;
            m_connected = false;
        } else {
            m_connected = true;
        }
    }
    qDebug().nospace() << "InitWMI connection status " << (m_connected ? "true" : "false");
    return m_connected;
}
