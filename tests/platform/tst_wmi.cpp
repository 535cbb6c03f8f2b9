/*
 * Exercises the WMI layer against a host built for each test, covering COM state per thread, value
 * conversion, queries, object paths, namespaces, injected failures and the built-in system
 * classes. Before each test or data row a fresh host directory is installed in the process, given
 * three video controllers, and m_services is connected to its cimv2 namespace. Tests change the
 * host's state through m_host and read the effect back through m_services or a new connection from
 * Host::instance(). The test thread must have COM initialised before the first connection, which
 * initTestCase() sees to.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/com.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/osfacts.h"
#include "vplat/wmi.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <memory>
#include <thread>

using namespace vplat;

// Lets a WmiValue travel through a QVariant, which the "source" column of changeType_data() needs.
Q_DECLARE_METATYPE(vplat::WmiValue)

namespace {

// Once unescaped this reads \\.\root\cimv2, where the dot means the local machine. Tests that name
// the namespace on the host side write it without that prefix.
const QString kCimV2 = QStringLiteral("\\\\.\\root\\cimv2");

// The processor is a QVariant and not a string so that a row can hold a null, which is what the IS
// NULL queries select on.
QVariantMap controller(const QString &id, const QString &name, const QVariant &processor, const QString &driver)
{
    return {{QStringLiteral("DeviceID"), id},
            {QStringLiteral("Name"), name},
            {QStringLiteral("VideoProcessor"), processor},
            {QStringLiteral("DriverVersion"), driver}};
}

// Drains the enumerator from its current position, so a second call needs a new enumeration. Any
// result other than HrOk ends the loop, and an object without readable text for the property still
// adds an entry, an empty string, so the list's size is the number of objects.
QStringList names(WmiEnumerator &enumerator, const QString &property = QStringLiteral("Name"))
{
    QStringList result;
    WmiObject object;
    while (enumerator.next(WbemInfinite, &object) == HrOk) {
        // Declared inside the loop so that one object's value cannot be carried over to the next.
        WmiValue value;
        object.get(property, &value);
        result << value.data().toString();
    }
    return result;
}

// Returns a default-constructed object when the enumeration cannot be created. The result codes
// are not passed on, so callers notice a failure only through the values they compare afterwards.
WmiObject firstInstance(WmiServices &services, const QString &className)
{
    WmiEnumerator enumerator;
    WmiObject object;
    if (services.createInstanceEnum(className, WbemFlagShallow, &enumerator) == HrOk)
        enumerator.next(WbemInfinite, &object);
    return object;
}

// Drops the result code of get(). A test that must tell a missing property from an empty one calls
// get() itself, as objectsByPath() does.
WmiValue valueOf(const WmiObject &object, const QString &name)
{
    WmiValue value;
    object.get(name, &value);
    return value;
}

// The first 14 characters of a CIM datetime, read as local time, as the collectors read them.
qint64 cimToUtcMs(const QString &text)
{
    // For example, "20251212083015.000000+060" is cut to "20251212083015" and read as 12 December
    // 2025, 08:30:15 local time. The fraction and the offset are lost, so the result is exact only
    // to the second.
    return QDateTime::fromString(text.left(14), QStringLiteral("yyyyMMddHHmmss")).toMSecsSinceEpoch();
}

}  // namespace

class TstWmi : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Only a starting value: install() assigns the host that the tests work with.
    sim::SimHost m_host = sim::SimHost::open(QString());
    // Connected to cimv2 by install() and shared by the tests, except where they check connecting
    // itself.
    WmiServices m_services;

    // Builds the host in a fixed order: directory, host, installation in the process, instances,
    // connection. The connection comes last because Host::instance() must already lead to the new
    // host. A QVERIFY that fails here returns from this function only; when the caller is init(),
    // QTest then does not run the test.
    void install(HostMode mode)
    {
        m_dir = std::make_unique<TemporaryHostDir>();
        QVERIFY(m_dir->isValid());
        m_host = m_dir->createHost(QString(), mode);
        QVERIFY(m_host.isValid());
        m_host.installInThisProcess();
        // Only the first controller has a null VideoProcessor, so IS NULL selects "Basic Display"
        // and IS NOT NULL the two others. The query rows rely on these names and on this order.
        QVERIFY(m_host.wmi().setInstances(
            QStringLiteral("root\\cimv2"), QStringLiteral("Win32_VideoController"),
            {controller(QStringLiteral("VideoController1"), QStringLiteral("Basic Display"), QVariant(), QStringLiteral("10.0")),
             controller(QStringLiteral("VideoController2"), QStringLiteral("NVIDIA A10"), QStringLiteral("NVIDIA A10"),
                        QStringLiteral("31.0.15.3179")),
             controller(QStringLiteral("VideoController3"), QStringLiteral("NVIDIA T4"), QStringLiteral("NVIDIA T4"),
                        QStringLiteral("31.0.15.2000"))}));
        // Drops a connection made through an earlier host before the new one is made.
        m_services = WmiServices();
        QCOMPARE(Host::instance().wmi().connectServer(kCimV2, &m_services), HrOk);
    }

private Q_SLOTS:
    // Runs once, before the first init(), whose connectServer() would otherwise return
    // HrCoNotInitialized. The succeeded() check also accepts HrFalse, the answer for a thread that
    // is already initialised in the same model.
    void initTestCase()
    {
        // The test thread works as an apartment-threaded collector thread does.
        QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded)));
    }

    // QTest calls this before each test and each data row, so instances, faults and sessions set
    // by one do not reach the next.
    void init() { install(HostMode::Simulated); }

    void comIsPerThread_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<qint32>("expected");
        // A repeated call in the same model succeeds with HrFalse, while a different model is
        // refused with HrRpcChangedMode and leaves the first one in force.
        QTest::newRow("same model again") << int(ComModel::ApartmentThreaded) << int(ComModel::ApartmentThreaded)
                                          << HrFalse;
        QTest::newRow("multi-threaded, then apartment") << int(ComModel::MultiThreaded)
                                                        << int(ComModel::ApartmentThreaded) << HrRpcChangedMode;
    }

    // Needs a new thread because the test thread was already initialised by initTestCase(). The
    // worker only records its results, and they are compared on the test thread after the join,
    // since a failing QCOMPARE returns from the function it stands in, which would be the lambda.
    void comIsPerThread()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(qint32, expected);
        // Each variable starts with a value that its check rejects, so a step that did not run
        // cannot pass unnoticed.
        HResult firstResult = HrFail;
        HResult secondResult = HrFail;
        HResult connectBefore = HrOk;
        HResult connectAfter = HrFail;
        bool initialisedBefore = true;
        std::thread worker([&] {
            initialisedBefore = comInitializedOnThisThread();
            WmiServices services;
            connectBefore = Host::instance().wmi().connectServer(kCimV2, &services);
            firstResult = comInitialize(ComModel(first));
            secondResult = comInitialize(ComModel(second));
            connectAfter = Host::instance().wmi().connectServer(kCimV2, &services);
        });
        // The captured locals may be read only after the worker has ended.
        worker.join();
        QVERIFY(!initialisedBefore);
        QCOMPARE(connectBefore, HrCoNotInitialized);
        QCOMPARE(firstResult, HrOk);
        QCOMPARE(secondResult, expected);
        // A thread left in the other model is still initialised.
        QCOMPARE(connectAfter, HrOk);
    }

    void changeType_data()
    {
        QTest::addColumn<WmiValue>("source");
        // The type is passed as an int, and changeType() casts it back to WmiValue::Type.
        QTest::addColumn<int>("target");
        QTest::addColumn<qint32>("hr");
        QTest::addColumn<QVariant>("expected");

        // Gives the arguments their column types before they are streamed. QTest requires the type
        // of each streamed value to match its column.
        const auto row = [](const char *name, const WmiValue &source, WmiValue::Type target, HResult hr,
                            const QVariant &expected) {
            QTest::newRow(name) << source << int(target) << hr << expected;
        };
        row("64-bit text to I4", WmiValue::fromBstr(QStringLiteral("4194304")), WmiValue::I4, HrOk, 4194304);
        // 17179869184 is 2 to the power of 34, well above the I4 maximum of 2147483647.
        row("text beyond I4", WmiValue::fromBstr(QStringLiteral("17179869184")), WmiValue::I4, HrDispOverflow, {});
        // Even a number that no 64-bit integer can hold counts as an overflow and not as a
        // mismatch, because the text is still a number.
        row("text beyond 64 bits to I4", WmiValue::fromBstr(QStringLiteral("99999999999999999999")), WmiValue::I4,
            HrDispOverflow, {});
        // A well-formed number of the wrong sign is a range error for an unsigned target, so it
        // too reports overflow.
        row("negative text to UI4", WmiValue::fromBstr(QStringLiteral("-1")), WmiValue::UI4, HrDispOverflow, {});
        row("text that is no number", WmiValue::fromBstr(QStringLiteral("CPU0")), WmiValue::I4, HrDispTypeMismatch, {});
        // Empty text is no number and is refused, unlike an Empty value, which converts to 0
        // further down.
        row("empty text", WmiValue::fromBstr(QString()), WmiValue::R8, HrDispTypeMismatch, {});
        // Surrounding spaces are ignored. 2.5 lies halfway between 2 and 3 and goes to the even 2,
        // where rounding halves up would give 3.
        row("fraction rounds half to even", WmiValue::fromBstr(QStringLiteral(" 2.5 ")), WmiValue::Int, HrOk, 2);
        // 3.5 goes to 4 under either rounding rule, so it is the 2.5 row above that tells the two
        // rules apart.
        row("R8 to I4 rounds", WmiValue::fromR8(3.5), WmiValue::I4, HrOk, 4);
        // The same text that overflows I4 fits R8 exactly, as a double holds every integer up to 2
        // to the power of 53.
        row("64-bit text to R8", WmiValue::fromBstr(QStringLiteral("17179869184")), WmiValue::R8, HrOk, 17179869184.0);
        row("I4 to R8", WmiValue::fromI4(-7), WmiValue::R8, HrOk, -7.0);
        // 0x80000000 is 2147483648, one more than I4 can hold. The bits must not be reinterpreted
        // as a negative number.
        row("UI4 beyond I4", WmiValue::fromUI4(0x80000000u), WmiValue::I4, HrDispOverflow, {});
        row("I4 to text", WmiValue::fromI4(-42), WmiValue::Bstr, HrOk, QStringLiteral("-42"));
        row("R8 to text", WmiValue::fromR8(1.5), WmiValue::Bstr, HrOk, QStringLiteral("1.5"));
        // A true Bool is stored as -1, as COM's VARIANT_TRUE is, and that number shows through in
        // the text and I4 conversions.
        row("Bool to text", WmiValue::fromBool(true), WmiValue::Bstr, HrOk, QStringLiteral("-1"));
        row("Bool to I4", WmiValue::fromBool(true), WmiValue::I4, HrOk, -1);
        // A nonzero number becomes the one true value, so 2 turns into -1 and is not kept as 2.
        row("I4 to Bool", WmiValue::fromI4(2), WmiValue::Bool, HrOk, -1);
        row("text false to Bool", WmiValue::fromBstr(QStringLiteral("False")), WmiValue::Bool, HrOk, 0);
        row("text to Bool", WmiValue::fromBstr(QStringLiteral("maybe")), WmiValue::Bool, HrDispTypeMismatch, {});
        // Null and Empty behave differently: Null refuses both I4 and text, while Empty converts
        // to 0.
        row("Null to I4", WmiValue::null(), WmiValue::I4, HrDispTypeMismatch, {});
        row("Null to text", WmiValue::null(), WmiValue::Bstr, HrDispTypeMismatch, {});
        row("Empty to I4", WmiValue(), WmiValue::I4, HrOk, 0);
        row("anything to Empty", WmiValue::fromI4(1), WmiValue::Empty, HrOk, {});
    }

    void changeType()
    {
        QFETCH(WmiValue, source);
        QFETCH(int, target);
        QFETCH(qint32, hr);
        QFETCH(QVariant, expected);
        // Stands for whatever the caller had in the output before the call. A failed conversion
        // must leave it as it was.
        const WmiValue untouched = WmiValue::fromBstr(QStringLiteral("untouched"));
        WmiValue result = untouched;
        QCOMPARE(source.changeType(WmiValue::Type(target), &result), hr);
        // Rows that fail carry no expected value, so the check ends here.
        if (failed(hr)) {
            QCOMPARE(result, untouched);
            return;
        }
        // The type is checked on its own because QVariant can treat numbers of different types as
        // equal, such as an int 4 and a double 4.0.
        QCOMPARE(int(result.type()), target);
        QCOMPARE(result.data(), expected);
    }

    void wqlSubset_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("query");
        QTest::addColumn<qint32>("hr");
        QTest::addColumn<QStringList>("expected");

        const QStringList gpus{QStringLiteral("NVIDIA A10"), QStringLiteral("NVIDIA T4")};
        const QStringList all{QStringLiteral("Basic Display"), QStringLiteral("NVIDIA A10"), QStringLiteral("NVIDIA T4")};
        QTest::newRow("all") << "WQL" << "Select * from Win32_VideoController" << HrOk << all;
        // Leaves out "Basic Display", the one controller whose VideoProcessor is null.
        QTest::newRow("the collectors' query")
            << "WQL" << "Select * from Win32_VideoController Where VideoProcessor IS NOT NULL" << HrOk << gpus;
        // The language name, the keywords, the class and the property are all matched without
        // regard to case.
        QTest::newRow("keywords without case") << "wql" << "SELECT * FROM win32_videocontroller where videoprocessor is null"
                                               << HrOk << QStringList{QStringLiteral("Basic Display")};
        QTest::newRow("text without case") << "WQL" << "select * from Win32_VideoController where Name = 'nvidia t4'"
                                           << HrOk << QStringList{QStringLiteral("NVIDIA T4")};
        // IS NOT NULL leaves VideoController2 and VideoController3, and the second condition then
        // removes the former, so only the T4 remains. The row also covers double quotes as text
        // delimiters.
        QTest::newRow("and, not equal") << "WQL"
                                        << "select * from Win32_VideoController where VideoProcessor is not null and "
                                           "DeviceID <> \"VideoController2\""
                                        << HrOk << QStringList{QStringLiteral("NVIDIA T4")};
        // The simulated processor that matches has a load of 5. Its Name reads as empty text, so
        // the expected list is one empty string: one match, not none.
        QTest::newRow("number against a built-in class")
            << "WQL" << "select * from Win32_Processor where LoadPercentage = 5" << HrOk << QStringList{QString()};
        // The right side of a comparison must be a literal. A second property name makes the query
        // invalid.
        QTest::newRow("property against property") << "WQL" << "select * from Win32_VideoController where Name != Name" << HrWbemInvalidQuery
                                << QStringList();
        // Only "select *" is accepted, so a property list is refused even though the property
        // exists.
        QTest::newRow("property list") << "WQL" << "select Name from Win32_VideoController" << HrWbemInvalidQuery
                                       << QStringList();
        QTest::newRow("unterminated text") << "WQL" << "select * from Win32_VideoController where Name = 'x"
                                           << HrWbemInvalidQuery << QStringList();
        QTest::newRow("other language") << "SQL" << "select * from Win32_VideoController" << HrWbemInvalidQuery
                                        << QStringList();
        // A query on an unknown class reports HrWbemInvalidClass, whereas getObject() on one
        // reports HrWbemNotFound.
        QTest::newRow("unknown class") << "WQL" << "select * from Win32_NoSuchThing" << HrWbemInvalidClass
                                       << QStringList();
    }

    void wqlSubset()
    {
        QFETCH(QString, language);
        QFETCH(QString, query);
        QFETCH(qint32, hr);
        QFETCH(QStringList, expected);
        WmiEnumerator enumerator;
        // Errors are expected from execQuery() itself and not from the first next(), even though
        // the flags ask for an immediate return.
        QCOMPARE(m_services.execQuery(language, query, WbemFlagForwardOnly | WbemFlagReturnImmediately, &enumerator), hr);
        if (succeeded(hr))
            QCOMPARE(names(enumerator), expected);
    }

    void objectsByPath()
    {
        WmiObject object;
        // The key's value is matched without regard to case, as are the property names read from
        // the object.
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_VideoController.DeviceID=\"videocontroller2\""), &object), HrOk);
        QCOMPARE(valueOf(object, QStringLiteral("driverversion")).data().toString(), QStringLiteral("31.0.15.3179"));
        QCOMPARE(valueOf(object, QStringLiteral("VideoProcessor")).type(), WmiValue::Bstr);
        // Only the result code matters here, so no output value is supplied.
        QCOMPARE(object.get(QStringLiteral("Missing"), nullptr), HrWbemNotFound);
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_VideoController.DeviceID=\"VideoController9\""), &object),
                 HrWbemNotFound);
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_NoSuchThing"), &object), HrWbemNotFound);
        // A key without a value is a malformed path, which is reported differently from a
        // well-formed path that finds nothing.
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_VideoController.DeviceID"), &object), HrWbemInvalidObjectPath);
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_Processor.DeviceID=\"CPU0\""), &object), HrOk);
        QCOMPARE(valueOf(object, QStringLiteral("LoadPercentage")), WmiValue::fromI4(5));

        // Published applications: spawned from the class, written, rewritten and deleted by key.
        const QString tsNs = QStringLiteral("root\\cimv2\\TerminalServices");
        WmiServices ts;
        QCOMPARE(Host::instance().wmi().connectServer(tsNs, &ts), HrOk);
        // An empty table is enough to define the class, so getObject() below can return it.
        QVERIFY(m_host.wmi().setInstances(tsNs, QStringLiteral("Win32_TSPublishedApplication"), {}));
        WmiObject cls;
        // A path with no key yields the class itself, the only kind of object here from which an
        // instance can be spawned.
        QCOMPARE(ts.getObject(QStringLiteral("Win32_TSPublishedApplication"), &cls), HrOk);
        QVERIFY(cls.isClass());
        WmiObject app;
        QCOMPARE(cls.spawnInstance(&app), HrOk);
        // The app object is an instance already, so it cannot serve as a template.
        QCOMPARE(app.spawnInstance(&cls), HrWbemFailed);
        // Alias, the key, is not set yet, and an instance without its key cannot be stored.
        QCOMPARE(ts.putInstance(app, 0), HrInvalidArg);
        QCOMPARE(app.put(QStringLiteral("Alias"), WmiValue::fromBstr(QStringLiteral("notepad"))), HrOk);
        QCOMPARE(app.put(QStringLiteral("Path"), WmiValue::fromBstr(QStringLiteral("C:\\Windows\\notepad.exe"))), HrOk);
        QCOMPARE(ts.putInstance(app, 0), HrOk);
        QCOMPARE(app.put(QStringLiteral("ShowInPortal"), WmiValue::fromI4(1)), HrOk);
        // put() changes only the object in hand, so the new property needs a second putInstance().
        // The Alias is unchanged, so the stored row is updated and the table still has one row.
        QCOMPARE(ts.putInstance(app, 0), HrOk);
        const QList<QVariantMap> rows = m_host.wmi().instances(tsNs, QStringLiteral("Win32_TSPublishedApplication"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value(QStringLiteral("ShowInPortal")).toInt(), 1);
        // The key matches without regard to case, so this removes "notepad", and the same deletion
        // in its original spelling then finds nothing.
        QCOMPARE(ts.deleteInstance(QStringLiteral("Win32_TSPublishedApplication.Alias=\"NOTEPAD\"")), HrOk);
        QCOMPARE(ts.deleteInstance(QStringLiteral("Win32_TSPublishedApplication.Alias=\"notepad\"")), HrWbemNotFound);

        // The measured classes cannot be written.
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_OperatingSystem=@"), &object), HrOk);
        QCOMPARE(m_services.putInstance(object, 0), HrWbemProviderNotCapable);
    }

    void namespaces()
    {
        WmiServices services;
        // The namespace does not exist until setInstances() below puts a class into it.
        QCOMPARE(Host::instance().wmi().connectServer(QStringLiteral("root\\cimv2\\nv"), &services), HrWbemInvalidNamespace);
        QCOMPARE(Host::instance().wmi().connectServer(QStringLiteral("\\\\otherhost\\root\\cimv2"), &services),
                 HrRpcServerUnavailable);
        QVERIFY(!services.isValid());
        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2\\nv"), QStringLiteral("Gpu"),
                                          {{{QStringLiteral("productName"), QStringLiteral("A10")}}}));
        // Forward slashes and any letter case are accepted. The path reported afterwards has
        // backslashes and no machine prefix, but keeps the caller's capitals.
        QCOMPARE(Host::instance().wmi().connectServer(QStringLiteral("//./ROOT/CIMV2/NV"), &services), HrOk);
        QCOMPARE(services.namespacePath(), QStringLiteral("ROOT\\CIMV2\\NV"));
        // The class is found without regard to case, yet className() gives the spelling it was
        // defined with.
        QCOMPARE(firstInstance(services, QStringLiteral("gpu")).className(), QStringLiteral("Gpu"));
        services.release();
        WmiEnumerator enumerator;
        // A released connection reports HrRpcDisconnected, although the class exists.
        QCOMPARE(services.createInstanceEnum(QStringLiteral("Gpu"), 0, &enumerator), HrRpcDisconnected);
    }

    void injectedLostConnection()
    {
        // The fault is limited by class name, and the final 1 lets it strike a single time.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("createInstanceEnum"),
                                       {{QStringLiteral("class"), QStringLiteral("Win32_OperatingSystem")}},
                                       HrRpcCallFailed, 1));
        WmiEnumerator enumerator;
        // Another class is not affected; the matching call fails once, then works again.
        QCOMPARE(m_services.createInstanceEnum(QStringLiteral("Win32_ComputerSystem"), WbemFlagShallow, &enumerator), HrOk);
        QCOMPARE(m_services.createInstanceEnum(QStringLiteral("Win32_OperatingSystem"), WbemFlagShallow, &enumerator),
                 HrRpcCallFailed);
        QCOMPARE(m_services.createInstanceEnum(QStringLiteral("Win32_OperatingSystem"), WbemFlagShallow, &enumerator), HrOk);

        // The filter names the namespace without the machine prefix and still matches a connection
        // made with kCimV2.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("connectServer"),
                                       {{QStringLiteral("namespace"), QStringLiteral("root\\cimv2")}},
                                       HrRpcServerUnavailable, 1));
        WmiServices services;
        QCOMPARE(Host::instance().wmi().connectServer(kCimV2, &services), HrRpcServerUnavailable);
        QCOMPARE(Host::instance().wmi().connectServer(kCimV2, &services), HrOk);
    }

    // The enumerators' fault point: a failure code fails GetObjects once; a success code
    // hands out a null first object, alone when the class has no instance.
    void hiPerfObjectsFaultPoint()
    {
        const QString controllerClass = QStringLiteral("Win32_VideoController");
        const QString sessionClass = QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession");
        WmiRefresher refresher;
        QCOMPARE(Host::instance().wmi().createRefresher(&refresher), HrOk);
        WmiHiPerfEnum controllers;
        WmiHiPerfEnum sessions;
        QCOMPARE(refresher.addEnum(m_services, controllerClass, &controllers, nullptr), HrOk);
        QCOMPARE(refresher.addEnum(m_services, sessionClass, &sessions, nullptr), HrOk);
        // Both enumerations are added first so that this one refresh covers them. The objects()
        // calls below all read from it.
        QCOMPARE(refresher.refresh(0), HrOk);
        const auto inject = [this](const QString &className, HResult code) {
            return m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("getObjects"),
                                          {{QStringLiteral("class"), className}}, code);
        };

        QList<WmiObjectAccess> objects;
        QVERIFY(inject(controllerClass, HrWbemFailed));
        // No user is logged on, so the session class has no instance. It also shows that a fault
        // for one class leaves the other alone.
        QCOMPARE(sessions.objects(&objects), HrOk);
        QVERIFY(objects.isEmpty());
        QCOMPARE(controllers.objects(&objects), HrWbemFailed);

        QVERIFY(inject(controllerClass, HrOk));
        QVERIFY(inject(sessionClass, HrOk));
        QCOMPARE(controllers.objects(&objects), HrOk);
        // The null takes the place of the first of the three controllers and is not added to them,
        // so the size stays 3.
        QCOMPARE(objects.size(), 3);
        QVERIFY(objects.at(0).isNull());
        QVERIFY(!objects.at(1).isNull());
        QCOMPARE(sessions.objects(&objects), HrOk);
        QCOMPARE(objects.size(), 1);
        QVERIFY(objects.first().isNull());
        // The fault has been used up, so the first object is present again without another
        // refresh.
        QCOMPARE(controllers.objects(&objects), HrOk);
        QVERIFY(!objects.first().isNull());
    }

    void simulatedSystemClasses()
    {
        QVERIFY(m_host.machine().setOs(QStringLiteral("Microsoft Windows Server 2022 Datacenter"), {10, 0, 20348}, false));
        // The total is given in bytes and the free memory in KiB, the units in which WMI reports
        // them: 16 GiB in all, 5 GiB free.
        QVERIFY(m_host.machine().setMemory(quint64(17179869184), 5242880));
        QVERIFY(m_host.machine().setCpuLoad(1, 40));
        // A whole second, so that the trip through cimToUtcMs() gives back exactly this value.
        const qint64 boot = QDateTime(QDate(2025, 12, 12), QTime(8, 30, 15)).toMSecsSinceEpoch();
        QVERIFY(m_host.machine().setBootTime(boot));
        QVERIFY(m_host.apply({{QStringLiteral("machine"),
                               QJsonObject{{QStringLiteral("biosUuid"), QStringLiteral("4C4C4544-0042-3010-8036-B4C04F4E4E32")}}}}));

        const WmiObject os = firstInstance(m_services, QStringLiteral("Win32_OperatingSystem"));
        QCOMPARE(valueOf(os, QStringLiteral("caption")).data().toString(),
                 QStringLiteral("Microsoft Windows Server 2022 Datacenter"));
        QCOMPARE(valueOf(os, QStringLiteral("version")).data().toString(), QStringLiteral("10.0.20348"));
        const WmiValue freeKiB = valueOf(os, QStringLiteral("FreePhysicalMemory"));
        QCOMPARE(freeKiB, WmiValue::fromBstr(QStringLiteral("5242880")));
        WmiValue converted;
        QCOMPARE(freeKiB.changeType(WmiValue::I4, &converted), HrOk);
        // Shifting by 10 turns KiB into MiB: 5242880 / 1024 = 5120.
        QCOMPARE(converted.data().toInt() >> 10, 5120);
        const QString bootText = valueOf(os, QStringLiteral("LastBootUpTime")).data().toString();
        // A CIM datetime has 14 digits, a point, 6 digits of microseconds, a sign and 3 digits of
        // offset in minutes: 14 + 1 + 6 + 1 + 3 = 25.
        QCOMPARE(bootText.size(), 25);
        QCOMPARE(cimToUtcMs(bootText), boot);

        const WmiObject cs = firstInstance(m_services, QStringLiteral("Win32_ComputerSystem"));
        QCOMPARE(valueOf(cs, QStringLiteral("NumberOfProcessors")), WmiValue::fromI4(2));
        const WmiValue total = valueOf(cs, QStringLiteral("TotalPhysicalMemory"));
        // The 64-bit total arrives as text and is too large for I4, so a reader has to convert it
        // to R8.
        QCOMPARE(total.changeType(WmiValue::I4, &converted), HrDispOverflow);
        QCOMPARE(total.changeType(WmiValue::R8, &converted), HrOk);
        QCOMPARE(converted.data().toDouble(), 17179869184.0);

        WmiObject cpu;
        // CPU1 is the processor whose load was set by its index 1 above.
        QCOMPARE(m_services.getObject(QStringLiteral("Win32_Processor.DeviceID=\"CPU1\""), &cpu), HrOk);
        QCOMPARE(valueOf(cpu, QStringLiteral("LoadPercentage")), WmiValue::fromI4(40));
        QCOMPARE(valueOf(firstInstance(m_services, QStringLiteral("Win32_ComputerSystemProduct")), QStringLiteral("uuid")),
                 WmiValue::fromBstr(QStringLiteral("4C4C4544-0042-3010-8036-B4C04F4E4E32")));

        // A class in wmi.json replaces the built-in one, so tests can give WMI's odd answers.
        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Win32_OperatingSystem"),
                                          {{{QStringLiteral("Caption"), QVariant()}}}));
        QCOMPARE(valueOf(firstInstance(m_services, QStringLiteral("Win32_OperatingSystem")), QStringLiteral("Caption")).type(),
                 WmiValue::Null);
    }

    // The sessions' counter instances come from the sessions with a user, named as the
    // system names them; a wmi.json table of the class replaces them.
    void sessionCounterClasses()
    {
        const QString sessionClass = QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession");
        // The session numbers matter below: 2 stays active, 3 is disconnected and 4 is logged off.
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2u);
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("bob")), 3u);
        QCOMPARE(m_host.sessions().logon(QStringLiteral("CORP"), QStringLiteral("carol")), 4u);
        QVERIFY(m_host.sessions().disconnect(3));
        QVERIFY(m_host.sessions().logoff(4));
        // PageFileBytes is passed as text because 6442450944, or 6 GiB, does not fit a 32-bit
        // integer.
        QVERIFY(m_host.sessions().setPerf(2, QJsonObject{{QStringLiteral("HandleCount"), 300},
                                                         {QStringLiteral("PageFileBytes"), QStringLiteral("6442450944")},
                                                         {QStringLiteral("TotalSentRate"), 12}}));
        WmiEnumerator enumerator;
        QCOMPARE(m_services.createInstanceEnum(sessionClass, WbemFlagShallow, &enumerator), HrOk);
        // The active session is named after its connection and the disconnected one after its
        // number. Session 4 has gone with its logoff.
        QCOMPARE(names(enumerator), (QStringList{"rdp-tcp 0", "3 Disc"}));
        const WmiObject alice = firstInstance(m_services, sessionClass);
        QCOMPARE(valueOf(alice, QStringLiteral("HandleCount")).data().toInt(), 300);
        QCOMPARE(valueOf(alice, QStringLiteral("PageFileBytes")).data().toString(), QStringLiteral("6442450944"));
        // A counter that setPerf() was not given reads as 0.
        QCOMPARE(valueOf(alice, QStringLiteral("ThreadCount")).data().toInt(), 0);
        // The one setPerf() call feeds two classes: the network counter appears here and not among
        // the session's own values.
        const WmiObject network = firstInstance(m_services, QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork"));
        QCOMPARE(valueOf(network, QStringLiteral("TotalSentRate")).data().toInt(), 12);

        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2"), sessionClass,
                                          {{{QStringLiteral("Name"), QStringLiteral("9 Disc")}}}));
        QCOMPARE(m_services.createInstanceEnum(sessionClass, WbemFlagShallow, &enumerator), HrOk);
        QCOMPARE(names(enumerator), QStringList{QStringLiteral("9 Disc")});
    }

    void linuxSystemClassesAreReal()
    {
        // Replaces the simulated host from init() and reconnects m_services, so the values below
        // come from the machine running the test. They are compared with OsFacts and not with
        // constants.
        install(HostMode::Linux);
        const OsFacts &facts = Host::instance().os();
        const WmiObject cs = firstInstance(m_services, QStringLiteral("Win32_ComputerSystem"));
        QCOMPARE(valueOf(cs, QStringLiteral("NumberOfProcessors")).data().toInt(), facts.processorPackages());
        QCOMPARE(valueOf(cs, QStringLiteral("TotalPhysicalMemory")).data().toString().toULongLong(),
                 facts.totalPhysicalMemoryBytes());

        WmiEnumerator enumerator;
        QCOMPARE(m_services.createInstanceEnum(QStringLiteral("Win32_Processor"), WbemFlagShallow, &enumerator), HrOk);
        const QStringList ids = names(enumerator, QStringLiteral("DeviceID"));
        QCOMPARE(ids.size(), facts.processorPackages());
        QCOMPARE(ids.first(), QStringLiteral("CPU0"));
        const WmiObject cpu = firstInstance(m_services, QStringLiteral("Win32_Processor"));
        const int load = valueOf(cpu, QStringLiteral("LoadPercentage")).data().toInt();
        QVERIFY(load >= 0 && load <= 100);
        QCOMPARE(valueOf(cpu, QStringLiteral("MaxClockSpeed")).type(), WmiValue::I4);

        const WmiObject os = firstInstance(m_services, QStringLiteral("Win32_OperatingSystem"));
        const qint64 boot = cimToUtcMs(valueOf(os, QStringLiteral("LastBootUpTime")).data().toString());
        // The CIM text is read only to the second, so the parsed time may lie up to 999 ms before
        // the real one.
        QVERIFY(qAbs(boot - facts.lastBootUtcMs()) < 1000);

        // The machine's own identifier: the DMI UUID where readable, else the machine id.
        const QString uuid =
            valueOf(firstInstance(m_services, QStringLiteral("Win32_ComputerSystemProduct")), QStringLiteral("UUID"))
                .data()
                .toString();
        // The DMI file is usually readable by root alone, so an ordinary user's run takes the
        // second branch. A machine id is 32 hexadecimal digits without dashes, which is why the
        // dashes are taken out of the UUID before comparing.
        QFile dmi(QStringLiteral("/sys/class/dmi/id/product_uuid"));
        QFile machineId(QStringLiteral("/etc/machine-id"));
        if (dmi.open(QIODevice::ReadOnly))
            QCOMPARE(uuid, QString::fromLatin1(dmi.readAll().trimmed()).toUpper());
        else if (machineId.open(QIODevice::ReadOnly))
            QCOMPARE(QString(uuid).remove(QLatin1Char('-')), QString::fromLatin1(machineId.readAll().trimmed()).toUpper());
        else
            QSKIP("this machine has neither a readable DMI UUID nor a machine id");
    }
};

VELMORA_TEST(TstWmi, "wmi")
#include "tst_wmi.moc"
