#pragma once
// The account token's home: the desktop secret store (Secret Service over D-Bus), one entry
// per application under the service name of the bundle identifier. The token is read from the
// store once, kept in memory for every handle of the process, and written back in the
// background in call order. Without a reachable secret store the token lives for the session
// only; it is never written to a plain file.
#include <QString>
#include <optional>

namespace tavlo::sso {

// The name under which the signed-in user's data is kept (secret-store service and disk
// cache): the bundle identifier, or the application's own identifier when the bundle names
// none, the same name the start image keeps its cache under.
QString userDataStoreName();

class TavloSSOTokenStore
{
public:
    static TavloSSOTokenStore &sharedInstance();

    std::optional<QString> token(const QString &key);
    void setToken(const QString &key, const QString &token);
    void removeToken(const QString &key);

    // Waits (processing events when on the GUI thread) until every write reached the store.
    bool waitForPendingWrites(int timeoutMs = 10000);
    // Drops what is held in memory, so the next read goes to the secret store.
    void forgetLoadedValues();

private:
    TavloSSOTokenStore();
    struct Impl;
    Impl *d;
};

} // namespace tavlo::sso
