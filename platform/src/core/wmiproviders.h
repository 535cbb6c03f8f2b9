#pragma once

#include "vplat/wmi.h"
#include "core/wmiquery.h"

#include <QJsonValue>
#include <QStringList>
#include <optional>

// The classes behind WmiServices: the built-in measurement classes and the instance
// tables of wmi.json. Namespaces are given in WmiLocator::normalNamespace form.
namespace vplat::wmiprov {

struct ClassTable {
    QString className;          // as the host spells it
    QStringList keys;           // key properties
    QList<WmiObject> instances;
    bool builtIn = false;       // measured, not kept in wmi.json
};

bool namespaceExists(const QString &ns);
std::optional<ClassTable> classTable(const QString &ns, const QString &className);

// The class object: every property any instance has (and the keys), all Null.
WmiObject classObject(const ClassTable &table);

[[nodiscard]] HResult putInstance(const QString &ns, const WmiObject &instance);
[[nodiscard]] HResult deleteInstance(const QString &ns, const wql::ObjectPath &path);

WmiValue valueFromJson(const QJsonValue &json);
QJsonValue valueToJson(const WmiValue &value);

}  // namespace vplat::wmiprov
