#pragma once

#include "wmicollector.h"

#include "vplat/errors.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QtDebug>

#include <utility>

// Every instance of one high-performance class, through its enumerator: each sample updates
// the record of each instance by its name; instances that went away keep their last record
// until resetSamples(). Record has a `name`.
template <typename Record>
class HiPerfInstanceCollector : public WMICollector {
public:
    ~HiPerfInstanceCollector() override { m_enum.release(); }

    void uninitialize() override
    {
        m_enum.release();
        m_enumId = 0;
        for (const auto &handle : handles())
            *handle.second = 0;
        WMICollector::uninitialize();
    }

    void resetSamples() override { m_sessions.clear(); }
    void computeAverages() override {}

    vplat::HResult addObjectToRefresher()
    {
        bool bound = true;
        for (const auto &handle : handles())
            bound = bound && *handle.second != 0;
        if (bound)
            return vplat::HrFalse;
        return addHiPerfEnum(m_className, handles(), &m_enum, &m_enumId, m_removeWhenEmpty, m_noteNullObject);
    }

    bool CollectSample() override
    {
        const vplat::HResult hr = addObjectToRefresher();
        if (vplat::failed(hr)) {
            qWarning().nospace() << "AddObjectToRefresher failed [" << hr << "]";
            return false;
        }
        QList<vplat::WmiObjectAccess> objects;
        if (!refreshHiPerfObjects(m_enum, &objects))
            return false;
        for (const vplat::WmiObjectAccess &object : std::as_const(objects)) {
            const Record record = readInstance(object);
            m_sessions.insert(record.name, record);
        }
        return true;
    }

    // Refreshes outside a sample; a failure is thrown as vplat::HResult.
    void refresh()
    {
        if (!hasRefresher())
            return;
        const vplat::HResult hr = m_refresher.refresh(0);
        if (vplat::failed(hr)) {
            qWarning().nospace() << "Operation " << "Refresh" << " Failed hr " << hr << "]";
            throw hr;
        }
    }

    QMap<QString, Record> sessions() const { return m_sessions; }

protected:
    // removeWhenEmpty: a class without instances is taken out of the refresher again after
    // each sample. noteNullObject: a null first instance is noted at debug level too.
    HiPerfInstanceCollector(QString className, bool removeWhenEmpty, bool noteNullObject)
        : WMICollector(QStringLiteral("\\\\.\\root\\cimv2")),
          m_className(std::move(className)),
          m_removeWhenEmpty(removeWhenEmpty),
          m_noteNullObject(noteNullObject)
    {
    }

    // The property handles to bind, by property name.
    virtual QList<QPair<QString, qint32 *>> handles() = 0;
    virtual Record readInstance(const vplat::WmiObjectAccess &object) = 0;

private:
    const QString m_className;
    const bool m_removeWhenEmpty;
    const bool m_noteNullObject;
    QMap<QString, Record> m_sessions;
    vplat::WmiHiPerfEnum m_enum;
    qint32 m_enumId = 0;
};
