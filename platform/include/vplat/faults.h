#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

namespace vplat {

// Injected failures, <root>/faults.json:
//   { "faults": [ { "facility": "files", "operation": "createTempFile",
//                   "match": { "folder": "/x" }, "code": 5, "count": 1 } ] }
// The next `count` calls of the operation whose arguments match fail with `code`; each
// call consumes one under the file lock, so a call of any process counts once. A match
// member compares to the call's argument of that name as text, without case; an empty
// match matches every call. Facilities name their fault points in their headers.
class Faults {
public:
    explicit Faults(const QString &root);
    // The faults of the host root VELMORA_HOST_ROOT names (a relative one from the working
    // folder), none without it: for the calls a process makes before its host is, or
    // without it (the reads of the host's own configuration).
    static Faults ofEnvironmentRoot();

    [[nodiscard]] bool inject(const QString &facility, const QString &operation, const QVariantMap &match, qint64 code,
                              int count = 1);
    std::optional<qint64> take(const QString &facility, const QString &operation,
                               const QVariantMap &arguments = {});
    int pending() const;    // entries left, for tests
    // Ends every fault not yet taken: a failure that lasts until the test lets it end.
    [[nodiscard]] bool clear();

    static QString fileName();   // "faults.json"

private:
    QString m_root;
};

}  // namespace vplat
