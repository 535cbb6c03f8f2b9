#pragma once

#include "vplat/codes.h"

#include <QString>

namespace vplat {

// The computer's names. In Linux mode the host name is the real one (gethostname, its
// first label); in simulated mode it is machine.json's, falling back to the real one
// when machine.json names none:
//
//   "identity": { "hostName": "DESKTOP-7Q2", "dnsSuffix": "corp.example" }
//
// The DNS domain is "dnsSuffix" when machine.json has that member (in either mode),
// otherwise, for the real host name, what follows its first "." (empty for a plain name).
// The NetBIOS name is the host name in upper case, cut to 15 characters.
//
// Fault points: identity/computerName, identity/computerNameEx (match "format").
class ComputerIdentity {
public:
    // GetComputerNameW: the NetBIOS name. false + lastError on failure.
    bool netbiosName(QString *name) const;

    // GetComputerNameExW with one of the ComputerName* formats (codes.h). When
    // *sizeChars is smaller than the name and its terminating null, the call fails with
    // ErrorMoreData and sets *sizeChars to that size (a probe passes 0); otherwise it sets
    // *name and *sizeChars to the name's length. DnsFullyQualified is the host name, "."
    // and the DNS domain, or the host name alone without a domain. An unknown format
    // gives ErrorInvalidParameter. The result is also the thread's last error on failure.
    Win32Error computerNameEx(int format, QString *name, quint32 *sizeChars) const;

    // SetComputerNameExW(ComputerNamePhysicalDnsHostname): the new host name waits in
    // machine.json ("identity"/"pendingHostName") until the machine restarts
    // (SimHost::Machine::reboot); the names above stay until then. A name that is empty,
    // longer than 63 characters or has characters other than letters, digits and "-"
    // fails with ErrorInvalidParameter. Fault point: identity/setComputerNameEx (match "name").
    [[nodiscard]] bool setPhysicalDnsHostname(const QString &name);
};

}  // namespace vplat
