/*
 * Keeps the properties of a WMI class or instance as an ordered list of name and value pairs,
 * looked up without regard to case. A class object serves as the template from which spawnInstance
 * makes instances, and put then fills them. Failures come back as HResult codes.
 */
#include "vplat/wmi.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"

namespace vplat {

WmiObject::WmiObject(const QString &className, const QList<QPair<QString, WmiValue>> &properties, bool isClass)
    : m_className(className)
    , m_isClass(isClass)
    , m_properties(properties)
{
}

QStringList WmiObject::propertyNames() const
{
    QStringList names;
    for (const auto &property : m_properties)
        names << property.first;
    return names;
}

HResult WmiObject::get(const QString &property, WmiValue *value) const
{
    if (!isValid())
        return HrPointer;
    for (const auto &entry : m_properties) {
        if (entry.first.compare(property, Qt::CaseInsensitive) == 0) {
            // A null pointer turns the call into a test for the property.
            if (value)
                *value = entry.second;
            return HrOk;
        }
    }
    return HrWbemNotFound;
}

HResult WmiObject::put(const QString &property, const WmiValue &value)
{
    if (!isValid())
        return HrPointer;
    if (property.isEmpty())
        return HrInvalidArg;
    // Asked before the change, so an injected failure leaves the object as it was.
    if (const auto code = Host::instance().faults().take(
            QStringLiteral("wmi"), QStringLiteral("put"),
            {{QStringLiteral("class"), m_className}, {QStringLiteral("property"), property}}))
        return HResult(*code);
    for (auto &entry : m_properties) {
        if (entry.first.compare(property, Qt::CaseInsensitive) == 0) {
            // Only the value changes: the property keeps its place and the spelling it was first
            // given.
            entry.second = value;
            return HrOk;
        }
    }
    m_properties.append({property, value});
    return HrOk;
}

HResult WmiObject::spawnInstance(WmiObject *instance) const
{
    if (!instance)
        return HrPointer;
    if (!isValid() || !m_isClass)
        return HrWbemFailed;
    // The instance takes over the class's property names and their order, but none of the values.
    WmiObject spawned(m_className, m_properties, false);
    for (auto &entry : spawned.m_properties)
        entry.second = WmiValue::null();
    *instance = spawned;
    return HrOk;
}

WmiObject WmiObject::embedded(const QString &property) const
{
    WmiValue value;
    if (failed(get(property, &value)))
        return {};
    return value.object();
}

}  // namespace vplat
