#pragma once
// The signed-in user: the cloud account token, the user name and the avatar.
//
// A handle holds no user data of its own: every handle of the process sees the same values.
// The token is kept in the desktop secret store; name and avatar in the disk cache named
// after the bundle identifier. Storing a token, clearing it and refreshing the avatar are
// announced on the default notification centre (object null).
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class TavloSSOSharedData
{
public:
    // Keys of the stored values (the token's is its secret-store entry).
    static inline const QString kUGCToken = QStringLiteral("TavloSSOProxy.ugnToken");
    static inline const QString kCacheUserName = QStringLiteral("TavloSSOSharedData.kCacheUserName");
    static inline const QString kCacheUserAvatarImage = QStringLiteral("TavloSSOSharedData.kCacheUserAvatarImage");

    explicit TavloSSOSharedData(const TavloCloudAPINode &node = TavloCloudAPINode(CloudSites::production));
    ~TavloSSOSharedData();
    TavloSSOSharedData(const TavloSSOSharedData &) = delete;
    TavloSSOSharedData &operator=(const TavloSSOSharedData &) = delete;

    TavloCloudAPINode apiNode() const;
    void setApiNode(const TavloCloudAPINode &node);

    std::optional<QString> ugcToken() const;
    // A non-empty token is stored, announced and followed by a profile refresh; nothing or ""
    // signs out (token, name and avatar removed, then announced).
    void setUgcToken(const std::optional<QString> &token);

    // With a stored token, fetches the profile: on a reply whose "status" is true stores the
    // name and calls nameComplete, then fetches the avatar, stores it and calls avatarComplete
    // (also when there is no avatar). Callbacks run on the main queue; neither runs when there
    // is no token or the profile request fails.
    void updateProfile(std::function<void()> nameComplete = {}, std::function<void()> avatarComplete = {});

    std::optional<QString> cachedUserName() const;
    QImage cacheUserImage() const; // null image when none is stored

    static QString notificationUGCTokenDidUpdate();     // user info {"ugcToken"}
    static QString notificationUserProfilesDidUpdate(); // user info {"username", "avatarImage"}
    static QString notificationUserDataDidClear();      // no user info

private:
    struct State;
    std::shared_ptr<State> d;
};
