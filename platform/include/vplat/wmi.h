#pragma once

#include "vplat/codes.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

namespace vplat {

class WmiObject;
class WmiServices;

// A VARIANT as WMI hands it out. data(): I4 and Int as int, UI4 as uint, Bool as the
// VARIANT_BOOL int (-1 true, 0 false), Bstr as QString, R8 as double; Empty, Null and
// Object give an invalid QVariant (an Object's value is object()).
class WmiValue {
public:
    enum Type { Empty, Null, I4, UI4, Int, Bool, Bstr, R8, Object };

    WmiValue() = default;   // Empty
    static WmiValue null();
    static WmiValue fromI4(qint32 value);
    static WmiValue fromUI4(quint32 value);
    static WmiValue fromInt(qint32 value);
    static WmiValue fromBool(bool value);
    static WmiValue fromBstr(const QString &value);
    static WmiValue fromR8(double value);
    static WmiValue fromObject(const WmiObject &value);

    Type type() const { return m_type; }
    QVariant data() const { return m_data; }
    WmiObject object() const;   // the embedded object of an Object; invalid otherwise

    // VariantChangeType(…, 0, target), the conversions the collectors rely on:
    //   → I4, Int, UI4: from numbers, Bool (-1/0) and text (a decimal number, rounded
    //     half to even); out of range → HrDispOverflow, text that is no number →
    //     HrDispTypeMismatch
    //   → R8: from numbers, Bool and numeric text (else HrDispTypeMismatch)
    //   → Bool: numbers (not 0 → true), "true"/"false" or numeric text
    //   → Bstr: decimal text of numbers, "-1"/"0" for Bool, text as it is
    //   → Empty: always; → Null and → Object: only from the same type
    // Empty converts as 0, "" and false; Null and Object convert to nothing else
    // (HrDispTypeMismatch). *result is written only on success.
    HResult changeType(Type target, WmiValue *result) const;

    bool operator==(const WmiValue &other) const;
    bool operator!=(const WmiValue &other) const { return !(*this == other); }

private:
    Type m_type = Empty;
    QVariant m_data;
    std::shared_ptr<const WmiObject> m_object;
};

// An IWbemClassObject: an instance, or a class object (getObject of a bare class name),
// whose properties are all Null and from which instances are spawned. Property names
// are compared without case. A copy is independent of the original.
//
// Fault point: wmi/put (match "class", "property"): the injected code is the result and
// the property keeps its value.
class WmiObject {
public:
    WmiObject() = default;   // invalid
    WmiObject(const QString &className, const QList<QPair<QString, WmiValue>> &properties, bool isClass = false);

    bool isValid() const { return !m_className.isEmpty(); }
    bool isClass() const { return m_isClass; }
    QString className() const { return m_className; }
    QStringList propertyNames() const;

    HResult get(const QString &property, WmiValue *value) const;   // HrWbemNotFound when it has none
    [[nodiscard]] HResult put(const QString &property, const WmiValue &value);  // replaces or adds
    HResult spawnInstance(WmiObject *instance) const;              // class objects only (HrWbemFailed)
    WmiObject embedded(const QString &property) const;             // an Object property's object

private:
    QString m_className;
    bool m_isClass = false;
    QList<QPair<QString, WmiValue>> m_properties;
};

// IEnumWbemClassObject, forward only.
//
// Fault point: wmi/next (match "namespace", "class"). The injected code is the call's
// result and no object is taken, so a loop meets WBEM_S_TIMEDOUT (0x40004) or an error.
class WmiEnumerator {
public:
    // The next object: HrOk, or HrFalse (WBEM_S_FALSE) past the last. The objects are
    // ready when the enumerator is made, so the time-out never runs out.
    HResult next(int timeoutMs, WmiObject *object);

private:
    friend class WmiServices;
    std::shared_ptr<QList<WmiObject>> m_objects;
    std::shared_ptr<int> m_position;
    QString m_namespace;
    QString m_className;
};

// IWbemObjectAccess of one instance a high-performance enumerator handed out. Property
// handles are process-wide per property name (compared without case), as WMI's are per
// class; 0 is never a handle.
class WmiObjectAccess {
public:
    WmiObjectAccess() = default;   // null
    explicit WmiObjectAccess(const WmiObject &object);

    bool isNull() const { return !m_object.isValid(); }
    WmiObject object() const { return m_object; }

    // HrWbemNotFound, and *handle 0, when the instance has no such property.
    HResult propertyHandle(const QString &name, qint32 *handle) const;
    // ReadDWORD: a 32-bit integer property (its bits). A 64-bit value (text, as WMI
    // delivers it), Null or text give HrWbemTypeMismatch; an unknown handle HrInvalidArg.
    HResult readDword(qint32 handle, quint32 *value) const;
    // ReadQWORD: a 64-bit property (decimal text) or a 32-bit one widened.
    HResult readQword(qint32 handle, quint64 *value) const;
    // ReadPropertyValue of a text property, both calls folded into one: Null gives a null
    // text, anything but text HrWbemTypeMismatch.
    HResult readText(qint32 handle, QString *value) const;

private:
    HResult valueOf(qint32 handle, WmiValue *value) const;
    WmiObject m_object;
};

// IWbemHiPerfEnum: the instances of its class as of the refresher's last refresh (none
// before the first).
//
// Fault point (facility "wmi"): getObjects (match "namespace", "class"). A failure code
// fails the call with it; a success code (0) makes the call hand out a null first object
// (a null one alone when the class has no instance), as a provider may.
class WmiHiPerfEnum {
public:
    bool isValid() const { return m_state != nullptr; }
    HResult objects(QList<WmiObjectAccess> *objects) const;   // GetObjects, both calls folded
    void release() { m_state.reset(); }

private:
    friend class WmiRefresher;
    struct State;
    std::shared_ptr<State> m_state;
};

// IWbemRefresher as CoCreateInstance(CLSID_WbemRefresher) hands it out, with its
// IWbemConfigureRefresher. Objects and enumerators are added to it by the collectors
// that sample through it. Copies share one refresher.
//
// Fault points (facility "wmi"): addEnum (match "namespace", "class"), refresh, remove
// (match "id"). Each call is counted under its name.
class WmiRefresher {
public:
    bool isValid() const { return m_state != nullptr; }
    void release();   // drops this reference; the refresher is invalid afterwards

    // Adds the instances of a class of the services' namespace; the enumerator stays
    // empty until the next refresh. HrWbemInvalidClass for a class the namespace lacks.
    HResult addEnum(const WmiServices &services, const QString &className, WmiHiPerfEnum *hiPerfEnum, qint32 *id);
    // HrWbemNotFound for an id the refresher does not hold.
    HResult remove(qint32 id, quint32 flags);
    // Re-reads the instances of every added class, so instances that appeared since the
    // class was added are there without a new addEnum. Needs COM on the thread.
    HResult refresh(quint32 flags);

    // Tests: called on the refreshing thread at every refresh (before its work), so a
    // test can tell which thread refreshed. Empty to remove.
    static void setRefreshHook(const std::function<void()> &hook);

private:
    friend class WmiLocator;
    struct State;
    std::shared_ptr<State> m_state;
};

// IWbemServices of one namespace. Every call needs COM on the calling thread
// (HrCoNotInitialized otherwise).
//
// Fault points (facility "wmi"): createInstanceEnum (match "namespace", "class"),
// execQuery (match "namespace", "query", "class"), getObject (match "namespace", "path",
// "class"), putInstance and deleteInstance (match "namespace", "class"). An injected
// code is the call's result, so tests reach the lost-connection rule with the four RPC
// HRESULTs; the services object stays usable.
class WmiServices {
public:
    bool isValid() const { return m_state != nullptr; }
    QString namespacePath() const;   // as normalised by WmiLocator::normalNamespace

    HResult queryAuthenticationLevel(quint32 *level) const;                  // CoQueryProxyBlanket
    HResult setProxyBlanket(quint32 authnLevel, quint32 impersonationLevel); // CoSetProxyBlanket

    // The instances of a class (WbemFlagShallow: no subclasses exist here anyway).
    // HrWbemInvalidClass for a class the namespace does not have.
    HResult createInstanceEnum(const QString &className, quint32 flags, WmiEnumerator *enumerator);
    // WQL: SELECT * FROM <class> [WHERE <cond> {AND <cond>}], cond = <prop> IS [NOT] NULL
    // or <prop> =|<>|!= '<text>'|"<text>"|<number>|TRUE|FALSE; keywords without case, text
    // compared without case. Any other text → HrWbemInvalidQuery; language other than
    // "WQL" → HrWbemInvalidQuery; unknown class → HrWbemInvalidClass.
    HResult execQuery(const QString &language, const QString &query, quint32 flags, WmiEnumerator *enumerator);
    // "Class" gives the class object, Class.Key="v"[,Key2=5] or Class=@ an instance;
    // HrWbemInvalidObjectPath for other text, HrWbemNotFound for an unknown class or
    // instance.
    HResult getObject(const QString &objectPath, WmiObject *object);
    // Create-or-update of an instance of a class kept in wmi.json, matched on the class's
    // key properties; HrWbemProviderNotCapable for the built-in classes, HrInvalidArg
    // when a key property is missing.
    [[nodiscard]] HResult putInstance(const WmiObject &instance, quint32 flags);
    [[nodiscard]] HResult deleteInstance(const QString &objectPath);

    void release();   // later calls on any copy fail with HrRpcDisconnected

private:
    friend class WmiLocator;
    friend class WmiRefresher;
    struct State;
    HResult ready() const;   // released, or no COM on the thread
    std::shared_ptr<State> m_state;
};

// IWbemLocator over the host's WMI classes. Namespaces: root\cimv2 and
// root\cimv2\TerminalServices always, and every namespace wmi.json names.
//
// Classes of root\cimv2 built in (measurement facts through OsFacts: real in Linux mode,
// machine.json in simulated mode):
//   Win32_Processor              DeviceID "CPU<n>" per package, LoadPercentage, MaxClockSpeed
//                                (cpufreq maximum or "cpu MHz"; simulated: machine.json
//                                "cpu"."maxClockSpeedMHz")
//   Win32_ComputerSystem         Name, NumberOfProcessors, TotalPhysicalMemory (text)
//   Win32_OperatingSystem        Caption, Version, FreePhysicalMemory (KiB, text),
//                                LastBootUpTime (CIM datetime, local time)
//   Win32_ComputerSystemProduct  UUID (simulated: machine.json "biosUuid"; else the DMI
//                                product UUID when readable, else the systemd machine id
//                                written as a UUID)
// 64-bit values are text (Bstr) as WMI delivers them; 32-bit ones I4.
//
// Every other class is an instance table in <hostRoot>/wmi.json, and a class listed there
// replaces a built-in one:
//   { "namespaces": { "root\\cimv2": { "Win32_VideoController": {
//         "keys": [ "DeviceID" ],
//         "instances": [ { "DeviceID": "VideoController1", "Name": "NVIDIA A10",
//                          "VideoProcessor": null, "AdapterRAM": 1073741824 } ] } } } }
// Values: text → Bstr, true/false → Bool, null → Null, a whole number → I4 (a 32-bit
// unsigned one keeps its bits, as WMI delivers uint32), a larger one → its decimal text,
// a fraction → R8, an object → an embedded Object (its class in "__CLASS"). Write 64-bit
// values as text. "keys" defaults to the class's key property where the layer knows it
// (Win32_Processor and Win32_VideoController DeviceID, Win32_TerminalService Name,
// Win32_TSPublishedApplication Alias).
//
// Fault points: wmi/connectServer (match "namespace"), wmi/createRefresher.
//
// Every call of the WMI facility in this process is counted per operation (the names of
// the fault points, plus "queryAuthenticationLevel", "setProxyBlanket", "release" and
// "releaseRefresher"), failed calls included, so tests can tell how often a collector
// reached WMI.
class WmiLocator {
public:
    // "\\.\root\cimv2", "root\cimv2", "//./root/cimv2" … ; HrWbemInvalidNamespace for an
    // unknown namespace, HrRpcServerUnavailable for another machine, HrCoNotInitialized
    // without COM on the thread.
    HResult connectServer(const QString &namespacePath, WmiServices *services);

    // "root\cimv2" form of a namespace path; empty for a path naming another machine.
    static QString normalNamespace(const QString &namespacePath);
    static QString fileName();   // "wmi.json"

    // A new refresher; HrCoNotInitialized without COM on the thread.
    HResult createRefresher(WmiRefresher *refresher);

    static quint64 callCount(const QString &operation);
    static void resetCallCounts();
};

}  // namespace vplat
