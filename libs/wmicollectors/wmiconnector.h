#pragma once

#include "vplat/codes.h"
#include "vplat/wmi.h"

#include <QString>

#include <functional>

// One connection to one WMI namespace, used on the one thread that connected it (which
// has initialised COM). A services call that fails because the connection dropped, or is
// made while disconnected, reconnects once and is made once more.
class WMIConnector {
public:
    explicit WMIConnector(const QString &namespacePath);
    virtual ~WMIConnector();

    WMIConnector(const WMIConnector &) = delete;
    WMIConnector &operator=(const WMIConnector &) = delete;

    virtual bool initialize() = 0;
    virtual void uninitialize();
    virtual bool initWMI();
    virtual bool disconnectWMI();
    virtual bool reconnectWMI();

    bool isConnected() const { return m_connected; }
    QString namespacePath() const { return m_namespace; }

    // The first instance of a class: 0 with the object in *object, 1 when the class has
    // none (or the enumerator gave none; *object is left alone), or the negative result
    // of the enumeration.
    int verifyAndReturnUniqueEnumInstance(const QString &className, vplat::WmiObject *object);

    // A services call under the lost-connection rule; its final result.
    vplat::HResult callServices(const std::function<vplat::HResult(vplat::WmiServices &)> &call);

    // Property reads as every collector makes them. A negative result or a Null value is
    // a failed read; *isNull tells the two apart for the caller's message.
    static vplat::HResult getProperty(const vplat::WmiObject &object, const QString &property,
                                      vplat::WmiValue *value, bool *isNull);
    // The conversions of VariantChangeType: a value already of the type is taken as it is.
    // A failed conversion returns its negative result and leaves *result alone; the
    // caller reports it where the system's support library would have raised an error.
    static vplat::HResult toInt32(const vplat::WmiValue &value, qint32 *result);
    static vplat::HResult toDouble(const vplat::WmiValue &value, double *result);
    static vplat::HResult toText(const vplat::WmiValue &value, QString *result);

    static bool isLostConnection(vplat::HResult hr);

    // The next object of an enumeration, waiting for it: a provider still working answers
    // "timed out" without an object, and is asked again. After MaxEnumTimeOuts such
    // answers in a row the enumeration ends there (one warning naming the class), so a
    // provider that never answers cannot hold its caller in a loop. HrOk with an object,
    // otherwise the answer that ends the list.
    static constexpr int MaxEnumTimeOuts = 100;
    static vplat::HResult nextEnumObject(vplat::WmiEnumerator &enumerator, vplat::WmiObject *object,
                                         const QString &className);

    // Reads of a high-performance instance by property handle; a failed read logs
    // "Get failed. [hr]" and leaves *value alone. A null object reads nothing.
    static bool readPropertyDWORD(const vplat::WmiObjectAccess &object, qint32 handle, quint32 *value);
    // The counters that are 64-bit in their classes (byte counts, processor time).
    static bool readPropertyQWORD(const vplat::WmiObjectAccess &object, qint32 handle, quint64 *value);
    static bool readPropertyString(const vplat::WmiObjectAccess &object, qint32 handle, QString *value);

protected:
    vplat::HResult connectToNamespace();
    vplat::HResult setProxyBlanket();

    bool m_connected = false;
    vplat::WmiServices m_services;
    QString m_namespace;
};
