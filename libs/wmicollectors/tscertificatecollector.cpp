/*
 * Reports which certificate the remote-desktop listener uses and works out its SHA-256 thumbprint.
 * readRDPCertificate connects, takes the first listener setting from WMI and reads name, SHA-1
 * thumbprint and hash type from it. The SHA-1 thumbprint is then the key with which
 * getCertificateSHA256 finds the certificate in the local machine's store and hashes its encoded
 * bytes. The WMI part decides success; the store lookup is an extra that may fail.
 */
#include "tscertificatecollector.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/wmi.h"

#include <QtDebug>

namespace {

const QString kTerminalServicesNamespace = QStringLiteral("\\\\.\\root\\cimv2\\TerminalServices");
const QString kGeneralSettingClass = QStringLiteral("Win32_TSGeneralSetting");
const QString kRemoteDesktopStore = QStringLiteral("Remote Desktop");

}  // namespace

TSCertificateCollector::TSCertificateCollector()
    : WMIConnector(kTerminalServicesNamespace)
{
}

bool TSCertificateCollector::initialize()
{
    // COM is the calling thread's, initialised by the caller.
    if (!initWMI()) {
        qDebug() << "Failed to initialize WMI for Win32_TerminalService";
        return false;
    }
    return true;
}

void TSCertificateCollector::uninitialize()
{
}

// Converts whatever type the property has to a string. text is assigned only at the end, so a
// failed read, a null value or a failed conversion leaves it as it was.
bool TSCertificateCollector::readText(const vplat::WmiObject &instance, const QString &property, QString &text)
{
    vplat::WmiValue value;
    vplat::HResult hr = instance.get(property, &value);
    vplat::WmiValue asText;
    if (vplat::succeeded(hr) && value.type() != vplat::WmiValue::Null)
        hr = value.changeType(vplat::WmiValue::Bstr, &asText);
    if (vplat::failed(hr) || value.type() == vplat::WmiValue::Null) {
        qDebug().noquote() << QStringLiteral("Get failed for ") + property + QStringLiteral(" with HRESULT ")
                + QString::number(hr);
        return false;
    }
    text = asText.data().toString();
    return true;
}

bool TSCertificateCollector::readRDPCertificate(QString &certificateName, QString &thumbprint, QString &hashType,
                                                QString &thumbprintSHA256)
{
    // Connects by itself, so a caller needs no separate initialize call, only a thread with COM
    // initialised.
    if (!initialize())
        return false;

    // The first listener WMI enumerates.
    vplat::WmiObject listener;
    if (verifyAndReturnUniqueEnumInstance(kGeneralSettingClass, &listener) != 0) {
        qDebug() << "Failed to get instance for Win32_TSGeneralSetting";
        return false;
    }

    // The chain stops at the first property that fails, and the later ones are not read.
    if (!readText(listener, QStringLiteral("CertificateName"), certificateName)
        || !readText(listener, QStringLiteral("SSLCertificateSHA1Hash"), thumbprint)
        || !readText(listener, QStringLiteral("SSLCertificateSHA1HashType"), hashType))
        return false;

    // A certificate that is missing from the store does not fail the call: the three WMI values
    // are still valid, and the caller sees thumbprintSHA256 unchanged.
    if (!getCertificateSHA256(thumbprint, thumbprintSHA256))
        qDebug() << "Could not find sha256";
    return true;
}

bool TSCertificateCollector::getCertificateSHA256(const QString &thumbprint, QString &thumbprintSHA256)
{
    vplat::CertStore store;
    if (!vplat::Host::instance().certificates().open(vplat::CertificateStores::LocalMachine, kRemoteDesktopStore,
                                                     &store)) {
        qDebug() << "Could not open the certificate store";
        return false;
    }
    qDebug() << "Opened the certificate store: ";

    bool found = false;
    // fromHex skips characters that are not hexadecimal digits, so "AB CD" and "ABCD" give the
    // same two bytes.
    const QByteArray sha1 = QByteArray::fromHex(thumbprint.toUtf8());
    QByteArray der;
    if (sha1.isEmpty()) {
        // No hexadecimal digit at all: what the system's hex decoder refuses as invalid data.
        qDebug() << "Error converting String to Byte array: " << vplat::ErrorInvalidData;
    } else if (!store.findBySha1(sha1, &der)) {
        qDebug() << "Could not find certificate in the specified store";
    } else {
        // The hash covers the whole encoded certificate. Its 32 bytes become 64 hexadecimal
        // digits.
        thumbprintSHA256 = QString::fromLatin1(vplat::CertificateStores::sha256(der).toHex().toUpper());
        found = true;
    }
    // Each path after a successful open comes through here, so the store is closed whether or not
    // the certificate was found.
    store.close();
    return found;
}
