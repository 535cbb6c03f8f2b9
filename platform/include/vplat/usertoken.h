#pragma once

#include <QString>
#include <memory>

namespace vplat {

// Stands in for a user's token handle. A null token means the agent's own account. The
// facilities that hand out tokens (sessions, accounts) create them with the user they
// stand for; nothing here changes the identity of the process.
class UserToken {
public:
    UserToken() = default;
    static UserToken forUser(const QString &userSid, const QString &userName, const QString &domain = {});

    bool isValid() const;
    void close();             // later uses of any copy see a null token
    QString userSid() const;
    QString userName() const;
    QString domain() const;

private:
    struct Data {
        QString sid;
        QString name;
        QString domain;
        bool closed = false;
    };
    std::shared_ptr<Data> m_data;
};

}  // namespace vplat
