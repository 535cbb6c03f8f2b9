#pragma once

#include "wmiconnector.h"

#include "vplat/wmi.h"

#include <QString>

// The certificate the remote-desktop listener presents: its name, SHA-1 thumbprint and
// hash type as Remote Desktop Services configure them, and the SHA-256 thumbprint of that
// certificate in the machine's "Remote Desktop" store. Made for one reading.
class TSCertificateCollector : public WMIConnector {
public:
    TSCertificateCollector();

    // Connects to the Terminal Services namespace; false when WMI cannot be reached.
    bool initialize() override;
    // The connection stays until the collector goes.
    void uninitialize() override;

    // true when the three WMI values were read (outputs read before a failing one keep
    // their new values). thumbprintSHA256 is written only when it could be computed.
    bool readRDPCertificate(QString &certificateName, QString &thumbprint, QString &hashType,
                            QString &thumbprintSHA256);

    // SHA-256 of the certificate with that SHA-1 thumbprint in the local machine's
    // "Remote Desktop" store, as 64 upper-case hexadecimal digits.
    bool getCertificateSHA256(const QString &thumbprint, QString &thumbprintSHA256);

private:
    bool readText(const vplat::WmiObject &instance, const QString &property, QString &text);
};
