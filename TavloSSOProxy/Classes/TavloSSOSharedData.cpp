/*
 * Keeps the signed-in user's token, name and avatar by passing them between the process-wide token
 * store, a named disk cache and the cloud API node. Setting a token stores and announces it, then
 * starts a profile refresh that runs in two steps: the profile reply gives the name, and its JSON
 * is then used to fetch the avatar. Setting none empties both stores before announcing it. A
 * handle itself owns only its API node and a reference to the cache.
 */
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "TavloSSOProxy/Classes/TavloSSOTokenStore.h"
#include "core/AppInfo.h"
#include "core/DiskCache.h"
#include "core/NotificationCenter.h"
#include <QMutex>

using tavlo::sso::TavloSSOTokenStore;

// Owned by one handle and watched weakly by requests under way, so a late reply can tell that its
// handle is gone.
struct TavloSSOSharedData::State
{
    explicit State(const TavloCloudAPINode &node)
        : apiNode(node), cache(core::DiskCache::named(tavlo::sso::userDataStoreName()))
    {
    }
    // Guards apiNode only; the cache is used without taking it.
    mutable QMutex mutex;
    TavloCloudAPINode apiNode;
    core::DiskCache &cache;
};

TavloSSOSharedData::TavloSSOSharedData(const TavloCloudAPINode &node)
    : d(std::make_shared<State>(node))
{
}

TavloSSOSharedData::~TavloSSOSharedData() = default;

TavloCloudAPINode TavloSSOSharedData::apiNode() const
{
    QMutexLocker lock(&d->mutex);
    return d->apiNode;
}

void TavloSSOSharedData::setApiNode(const TavloCloudAPINode &node)
{
    QMutexLocker lock(&d->mutex);
    d->apiNode = node;
}

QString TavloSSOSharedData::notificationUGCTokenDidUpdate()
{
    return QStringLiteral("TavloSSOSharedData.notificationUGCTokenDidUpdate");
}

QString TavloSSOSharedData::notificationUserProfilesDidUpdate()
{
    return QStringLiteral("TavloSSOSharedData.notificationUserProfilesDidUpdate");
}

QString TavloSSOSharedData::notificationUserDataDidClear()
{
    return QStringLiteral("TavloSSOSharedData.notificationUserDataDidClear");
}

std::optional<QString> TavloSSOSharedData::ugcToken() const
{
    return TavloSSOTokenStore::sharedInstance().token(kUGCToken);
}

void TavloSSOSharedData::setUgcToken(const std::optional<QString> &token)
{
    if (token && !token->isEmpty()) {
        TavloSSOTokenStore::sharedInstance().setToken(kUGCToken, *token);
        core::NotificationCenter::defaultCenter().post(notificationUGCTokenDidUpdate(), nullptr,
                                                       {{QStringLiteral("ugcToken"), *token}});
        // setToken() changes the value in memory before the secret store job runs, so this read
        // does not wait for the write.
        if (ugcToken())
            updateProfile();
        return;
    }
    TavloSSOTokenStore::sharedInstance().removeToken(kUGCToken);
    // No earlier build kept the token in the cache; removing the key there costs nothing.
    d->cache.remove(kUGCToken);
    d->cache.remove(kCacheUserName);
    d->cache.remove(kCacheUserAvatarImage);
    core::NotificationCenter::defaultCenter().post(notificationUserDataDidClear());
}

void TavloSSOSharedData::updateProfile(std::function<void()> nameComplete, std::function<void()> avatarComplete)
{
    const std::optional<QString> token = ugcToken();
    if (!token)
        return;
    std::weak_ptr<State> weakState = d;
    // apiNode() returns a copy, so the mutex is already released when the request starts.
    apiNode().getProfile(*token, [weakState, nameComplete = std::move(nameComplete),
                                  avatarComplete = std::move(avatarComplete)](const std::optional<QJsonObject> &json) {
        if (!json)
            return;
        const QJsonValue status = json->value(QStringLiteral("status"));
        // Accepts JSON true or the number 1; a status of 2, the string "1" or a missing one ends
        // the refresh with no callback.
        const bool ok = (status.isBool() && status.toBool()) || (status.isDouble() && status.toDouble() == 1.0);
        if (!ok)
            return;
        const std::optional<QString> name = TavloCloudAPINode::parseUsername(*json);
        // A reply without a name leaves the cached one in place, yet nameComplete still runs.
        if (auto state = weakState.lock(); state && name)
            state->cache.setString(kCacheUserName, *name);
        if (nameComplete)
            nameComplete();
        TavloCloudAPINode::retriveImage(*json, [weakState, name, avatarComplete](const QImage &image) {
            // Without an image the cached avatar stays and no profile notification is posted.
            if (image.isNull()) {
                if (avatarComplete)
                    avatarComplete();
                return;
            }
            if (auto state = weakState.lock())
                state->cache.setImage(kCacheUserAvatarImage, image);
            if (avatarComplete)
                avatarComplete();
            // Posted even when the handle is gone and nothing was cached, so the name and image
            // travel in the user info.
            core::NotificationCenter::defaultCenter().post(
                notificationUserProfilesDidUpdate(), nullptr,
                {{QStringLiteral("username"), name.value_or(QStringLiteral("No name"))},
                 {QStringLiteral("avatarImage"), QVariant::fromValue(image)}});
        });
    });
}

std::optional<QString> TavloSSOSharedData::cachedUserName() const
{
    return d->cache.string(kCacheUserName);
}

QImage TavloSSOSharedData::cacheUserImage() const
{
    return d->cache.image(kCacheUserAvatarImage);
}
