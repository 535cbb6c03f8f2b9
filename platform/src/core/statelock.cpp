/*
 * Holds an exclusive flock on a file under the root's .locks folder from construction to
 * destruction, so holders of the same name take turns, across processes and within one. A failure
 * is logged and leaves no lock held.
 */
#include "vplat/statelock.h"

#include "vplat/statefiles.h"

#include <QFile>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vplat {

StateLock::StateLock(const QString &root, const QString &name)
{
    const QString folder = root + QStringLiteral("/.locks");
    if (!StateFiles(root).makeFolder(QStringLiteral(".locks"))) {
        qWarning().noquote() << "platform: cannot create the lock folder" << folder;
        return;
    }
    QString lockName = name;
    // A slash would point into a subfolder that is not created here: "a/b" becomes "a_b.lock".
    lockName.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + lockName + QStringLiteral(".lock"));
    // O_CLOEXEC matters because a child program that kept the descriptor would keep the lock after
    // the destructor has closed ours.
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        qWarning().noquote() << "platform: cannot open the lock file" << QFile::decodeName(path) << ::strerror(errno);
        return;
    }
    int rc;
    do {
        rc = ::flock(m_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        qWarning().noquote() << "platform: cannot lock" << QFile::decodeName(path) << ::strerror(errno);
        ::close(m_fd);
        m_fd = -1;
    }
}

StateLock::~StateLock()
{
    if (m_fd >= 0)
        ::close(m_fd);   // closing the only descriptor releases the lock
}

}  // namespace vplat
