/*
 * Adds a WMI refresher to the plain connector, so that counters can be re-read in bulk instead of
 * being queried each time. initWMI sets up connection and refresher together. addHiPerfEnum then
 * registers a class and binds its property handles, and refreshHiPerfObjects fetches new values
 * for each sample. The refresher is shared by all enumerators added to it.
 */
#include "wmicollector.h"

#include "vplat/errors.h"
#include "vplat/host.h"

#include <QtDebug>

WMICollector::WMICollector(const QString &namespacePath)
    : WMIConnector(namespacePath)
{
}

WMICollector::~WMICollector()
{
    // Runs before the base class destructor, so the refresher goes while the connector part still
    // exists.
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
        // A refresher from an earlier connection is dropped first, and the enumerators registered
        // in it have to be added again.
        m_refresher.release();
        const vplat::HResult hr = vplat::Host::instance().wmi().createRefresher(&m_refresher);
        if (vplat::failed(hr)) {
            qWarning().nospace() << "Failed to get IWbemRefresher. " << hr;
            // A connection without a refresher counts as not connected, so a later attempt starts
            // over.
            m_connected = false;
        } else {
            m_connected = true;
        }
    }
    qDebug().nospace() << "InitWMI connection status " << (m_connected ? "true" : "false");
    return m_connected;
}

// Logs the step and hands hr back unchanged, so a caller can log and return in one statement.
vplat::HResult WMICollector::hiPerfStepFailed(const char *step, vplat::HResult hr)
{
    qWarning().nospace().noquote() << "Operation " << step << " Failed hr " << hr << "]";
    qWarning() << "Exception caught.";
    return hr;
}

vplat::HResult WMICollector::addHiPerfEnum(const QString &className, const QList<QPair<QString, qint32 *>> &handles,
                                           vplat::WmiHiPerfEnum *hiPerfEnum, qint32 *enumId, bool removeWhenEmpty,
                                           bool noteNullObject)
{
    // The enumerator a failed binding left behind goes with its entry, so the refresher
    // does not keep re-reading a class nobody reads any more.
    if (hiPerfEnum->isValid() && *enumId != 0 && m_refresher.isValid())
        m_refresher.remove(*enumId, 0);
    hiPerfEnum->release();
    *enumId = 0;
    // Cleared before anything can fail, so an early return leaves zeros and not handles from the
    // previous binding.
    for (const auto &handle : handles)
        *handle.second = 0;

    if (!m_refresher.isValid())
        return hiPerfStepFailed("spConfigRefresher(m_spRefresher)", vplat::HrFail);
    vplat::HResult hr = m_refresher.addEnum(m_services, className, hiPerfEnum, enumId);
    if (vplat::failed(hr))
        return hiPerfStepFailed("AddEnum", hr);
    // The enumerator has no objects until the refresher has run once, and an object is needed to
    // look up the handles.
    hr = m_refresher.refresh(0);
    if (vplat::failed(hr))
        return hiPerfStepFailed("Refresh", hr);
    QList<vplat::WmiObjectAccess> objects;
    hr = hiPerfEnum->objects(&objects);
    if (vplat::failed(hr))
        return hiPerfStepFailed("GetObjects", hr);
    if (objects.isEmpty()) {
        // Without removal the empty enumerator and its id stay in place, and the cleanup at the
        // top of the next call takes them out. Either way the caller gets HrFail.
        if (removeWhenEmpty) {
            const vplat::HResult removed = m_refresher.remove(*enumId, 0);
            qDebug().nospace() << (vplat::failed(removed) ? "failed to removed ID " : "succesfuly removed ID ")
                               << *enumId;
            hiPerfEnum->release();
            *enumId = 0;
        }
        return hiPerfStepFailed("GetObjects returned 0 objects\n", vplat::HrFail);
    }
    if (objects.first().isNull()) {
        if (noteNullObject)
            qDebug() << "object access";
        return hiPerfStepFailed("m_spObjectAccess = spWbemObjectAccess", vplat::HrFail);
    }
    hr = vplat::HrOk;
    // Handles belong to the class, not to one instance, so those taken from the first object serve
    // for the others too.
    for (const auto &handle : handles)
        hr = objects.first().propertyHandle(handle.first, handle.second);
    return hr;
}

bool WMICollector::refreshHiPerfObjects(const vplat::WmiHiPerfEnum &hiPerfEnum, QList<vplat::WmiObjectAccess> *objects)
{
    // Refreshes everything registered in the refresher, not only the given enumerator.
    vplat::HResult hr = m_refresher.refresh(0);
    if (vplat::failed(hr)) {
        hiPerfStepFailed("Refresh", hr);
        return false;
    }
    hr = hiPerfEnum.objects(objects);
    if (vplat::failed(hr)) {
        hiPerfStepFailed("GetObjects", hr);
        return false;
    }
    // No instances counts as a failure, so false alone does not tell an empty class from a WMI
    // error.
    if (objects->isEmpty()) {
        hiPerfStepFailed("GetObjects returned 0 objects\n", vplat::HrFail);
        return false;
    }
    return true;
}
