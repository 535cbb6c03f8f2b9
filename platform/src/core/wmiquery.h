#pragma once

#include "vplat/wmi.h"

#include <QList>
#include <QString>

// The WQL subset and the object paths of WmiServices.
namespace vplat::wql {

struct Condition {
    enum Op { IsNull, IsNotNull, Equal, NotEqual };
    QString property;
    Op op = IsNull;
    WmiValue literal;   // Bstr, R8 or Bool
};

struct Query {
    QString className;
    QList<Condition> conditions;   // all must hold
};

bool parseQuery(const QString &text, Query *query);
bool matches(const Query &query, const WmiObject &object);

struct ObjectPath {
    QString className;
    QList<QPair<QString, WmiValue>> keys;   // empty for a class path
    bool singleton = false;                 // Class=@
    bool isClass() const { return keys.isEmpty() && !singleton; }
};

bool parseObjectPath(const QString &text, ObjectPath *path);
bool matchesKeys(const ObjectPath &path, const WmiObject &object);

}  // namespace vplat::wql
