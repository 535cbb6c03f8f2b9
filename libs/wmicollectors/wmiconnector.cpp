/*
 * Opens the connection to a WMI namespace and carries the calls, enumeration steps and property
 * reads that collectors make over it. Set-up runs from initWMI through connectToNamespace to
 * setProxyBlanket, and m_connected turns true only when both steps succeed. Later calls go through
 * callServices, which checks that flag and, on a lost connection, drops m_services, connects again
 * and repeats the call once. The conversion and read helpers are static, hold no state and write
 * the value only on success.
 */
#include "wmiconnector.h"

#include "vplat/errors.h"
#include "vplat/host.h"

#include <QtDebug>

namespace {

// RPC_C_IMP_LEVEL_IMPERSONATE: the provider may act as the caller to answer.
constexpr quint32 kImpersonateLevel = 3;

const char *statusText(bool connected)
{
    return connected ? "true" : "false";
}

}  // namespace

WMIConnector::WMIConnector(const QString &namespacePath)
    : m_namespace(namespacePath)
{
}

WMIConnector::~WMIConnector()
{
    // The proxy is released directly: the derived part is already destroyed here, so a virtual
    // call would reach only this class's own version.
    m_services.release();
}

void WMIConnector::uninitialize()
{
    disconnectWMI();
}

bool WMIConnector::initWMI()
{
    // A failed proxy blanket also counts as not connected, although m_services then still holds a
    // proxy; the next connectToNamespace releases it.
    m_connected = vplat::succeeded(connectToNamespace());
    qDebug().nospace() << "InitWMI connection status " << statusText(m_connected);
    return m_connected;
}

bool WMIConnector::disconnectWMI()
{
    // With the flag down, callServices takes its reconnect path instead of using the emptied
    // proxy.
    m_connected = false;
    m_services.release();
    m_services = vplat::WmiServices();
    return true;
}

bool WMIConnector::reconnectWMI()
{
    qWarning() << "Lost WMI connection going to reconnect!";
    disconnectWMI();
    // initWMI is virtual, so a subclass's set-up runs again too: a WMICollector comes back with a
    // new, empty refresher, and whatever was added to the old one has to be added again.
    return initWMI();
}

vplat::HResult WMIConnector::connectToNamespace()
{
    // A proxy left from a failed earlier attempt is replaced.
    m_services.release();
    m_services = vplat::WmiServices();
    const vplat::HResult hr = vplat::Host::instance().wmi().connectServer(m_namespace, &m_services);
    if (vplat::failed(hr)) {
        qDebug().nospace() << "ConnectServer failed. " << hr;
        return hr;
    }
    return setProxyBlanket();
}

vplat::HResult WMIConnector::setProxyBlanket()
{
    quint32 authnLevel = 0;
    vplat::HResult hr = m_services.queryAuthenticationLevel(&authnLevel);
    if (vplat::failed(hr)) {
        qDebug().nospace() << "CoQueryProxyBlanket  failed [ " << hr << "]";
        return hr;
    }
    // The authentication level just read is handed back as it was; the call is made for the
    // impersonation level.
    hr = m_services.setProxyBlanket(authnLevel, kImpersonateLevel);
    if (vplat::failed(hr))
        qWarning().nospace() << "CoSetProxyBlanket failed [ " << hr << "]";
    return hr;
}

bool WMIConnector::isLostConnection(vplat::HResult hr)
{
    return hr == vplat::HrRpcDisconnected || hr == vplat::HrRpcServerUnavailable || hr == vplat::HrRpcCallFailed
           || hr == vplat::HrRpcCallFailedDne;
}

vplat::HResult WMIConnector::nextEnumObject(vplat::WmiEnumerator &enumerator, vplat::WmiObject *object,
                                           const QString &className)
{
    for (int timeOuts = 0;;) {
        const vplat::HResult next = enumerator.next(vplat::WbemInfinite, object);
        if (next != vplat::HrWbemTimedOut)
            return next;
        // The count starts at 0 in each call and is raised before the test, so the 100th timed-out
        // answer ends the loop. That answer, 0x40004, is positive, so a caller must compare with
        // HrOk instead of testing for failure.
        if (++timeOuts == MaxEnumTimeOuts) {
            qWarning().noquote() << "WMI enumeration of " + className + " ended after" << MaxEnumTimeOuts
                                 << "timed-out answers in a row";
            return next;
        }
    }
}

vplat::HResult WMIConnector::callServices(const std::function<vplat::HResult(vplat::WmiServices &)> &call)
{
    // While disconnected the call is not made at all; the code put in its place is one that
    // isLostConnection accepts, so both cases share the reconnect below.
    const vplat::HResult first = m_connected ? call(m_services) : vplat::HrRpcServerUnavailable;
    if (!isLostConnection(first))
        return first;
    // When reconnecting fails, the caller gets the result that started it, not the reason the new
    // connection failed.
    if (!reconnectWMI())
        return first;
    // The callback can run twice, so it must be repeatable; a second loss is returned as it is.
    return call(m_services);
}

int WMIConnector::verifyAndReturnUniqueEnumInstance(const QString &className, vplat::WmiObject *object)
{
    vplat::WmiEnumerator enumerator;
    const vplat::HResult hr = callServices([&](vplat::WmiServices &services) {
        return services.createInstanceEnum(className, vplat::WbemFlagShallow, &enumerator);
    });
    if (vplat::failed(hr)) {
        qDebug().nospace() << "CreateInstanceEnum failed. " << hr;
        return hr;
    }
    vplat::WmiObject first;
    // Any answer other than HrOk ends here as 1, which cannot be confused with the negative
    // results returned above.
    if (enumerator.next(vplat::WbemInfinite, &first) != vplat::HrOk)
        return 1;
    if (object)
        *object = first;
    return 0;
}

vplat::HResult WMIConnector::getProperty(const vplat::WmiObject &object, const QString &property,
                                         vplat::WmiValue *value, bool *isNull)
{
    vplat::WmiValue read;
    const vplat::HResult hr = object.get(property, &read);
    // A Null property is still a successful read with a Null value in *value, so the result code
    // alone does not show it.
    if (isNull)
        *isNull = vplat::succeeded(hr) && read.type() == vplat::WmiValue::Null;
    if (vplat::succeeded(hr) && value)
        *value = read;
    return hr;
}

vplat::HResult WMIConnector::toInt32(const vplat::WmiValue &value, qint32 *result)
{
    if (value.type() == vplat::WmiValue::I4) {
        *result = value.data().toInt();
        return vplat::HrOk;
    }
    vplat::WmiValue converted;
    const vplat::HResult hr = value.changeType(vplat::WmiValue::I4, &converted);
    if (vplat::succeeded(hr))
        *result = converted.data().toInt();
    return hr;
}

vplat::HResult WMIConnector::toDouble(const vplat::WmiValue &value, double *result)
{
    vplat::WmiValue converted;
    const vplat::HResult hr = value.changeType(vplat::WmiValue::R8, &converted);
    if (vplat::succeeded(hr))
        *result = converted.data().toDouble();
    return hr;
}

vplat::HResult WMIConnector::toText(const vplat::WmiValue &value, QString *result)
{
    if (value.type() == vplat::WmiValue::Bstr) {
        *result = value.data().toString();
        return vplat::HrOk;
    }
    vplat::WmiValue converted;
    const vplat::HResult hr = value.changeType(vplat::WmiValue::Bstr, &converted);
    if (vplat::succeeded(hr))
        *result = converted.data().toString();
    return hr;
}

bool WMIConnector::readPropertyDWORD(const vplat::WmiObjectAccess &object, qint32 handle, quint32 *value)
{
    if (object.isNull())
        return false;
    quint32 read = 0;
    const vplat::HResult hr = object.readDword(handle, &read);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "Get failed. [" << hr << "]";
        return false;
    }
    *value = read;
    return true;
}

bool WMIConnector::readPropertyQWORD(const vplat::WmiObjectAccess &object, qint32 handle, quint64 *value)
{
    if (object.isNull())
        return false;
    quint64 read = 0;
    const vplat::HResult hr = object.readQword(handle, &read);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "Get failed. [" << hr << "]";
        return false;
    }
    *value = read;
    return true;
}

bool WMIConnector::readPropertyString(const vplat::WmiObjectAccess &object, qint32 handle, QString *value)
{
    if (object.isNull())
        return false;
    QString read;
    if (vplat::failed(object.readText(handle, &read)))
        return false;
    *value = read;
    return true;
}
