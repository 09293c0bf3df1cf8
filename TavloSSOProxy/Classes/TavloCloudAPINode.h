#pragma once
// The cloud account service: its stages and hosts, and the client of its JSON API (trade a
// sign-in token for the account token, read the account profile and avatar, add a bookmark).
//
// Requests start at once and may be made from any thread; every callback runs on the main
// queue, after the call returned (retriveImage without an image address excepted). A request
// does not keep its node alive. Token values never appear in a log line.
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include "core/Error.h"
#include <QImage>
#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <optional>

class TavloCloudAPINode
{
public:
    using JSONCompletion = std::function<void(const std::optional<QJsonObject> &json)>;
    using BookmarkCompletion = std::function<void(bool success, const core::OptionalError &error)>;
    using ImageCompletion = std::function<void(const QImage &image)>; // null image: absent

    static inline const QString kAddBookmarkErrorDomain = QStringLiteral("TavloCloudAPINode.AddBookmark");
    static constexpr int kAddBookmarkErrorNoStatus = 1001;
    static constexpr int kAddBookmarkErrorStatusFalse = 1002;
    static inline const QString kOriginalResultKey = QStringLiteral("original result");

    explicit TavloCloudAPINode(CloudSites site) : m_site(site) {}

    CloudSites _site() const { return m_site; }
    void set_site(CloudSites site) { m_site = site; }

    static TavloCloudAPINode productionNode() { return TavloCloudAPINode(CloudSites::production); }
    static TavloCloudAPINode alphaNode() { return TavloCloudAPINode(CloudSites::alpha); }
    static TavloCloudAPINode devNode() { return TavloCloudAPINode(CloudSites::dev); }

    static QString productionHost();
    static QString alphaHost();
    static QString devHost();
    static QString hostForSite(CloudSites site);
    static QStringList allSites();
    static TavloCloudAPINode correspondingNode(const QString &url);

    // GET "/ugc/api/auth/login?token=<ssoToken>": the reply object, or nothing on any failure.
    void getUGCToken(const QString &ssoToken, JSONCompletion complete) const;
    // GET "/ugc/api/auth/profile?token=<ugcToken>": the reply object, or nothing.
    void getProfile(const QString &ugcToken, JSONCompletion complete) const;
    // POST "/cloud/api/bookmark/add" with `para` as a form body (no body when absent).
    void addBookark(const std::optional<QJsonObject> &para, BookmarkCompletion complete = {}) const;

    // "data"."last_image" / "data"."username" of a profile reply, when a string.
    static std::optional<QString> retriveImageURL(const QJsonObject &json);
    static std::optional<QString> parseUsername(const QJsonObject &json);
    // Downloads the avatar a profile reply names (http and https only).
    static void retriveImage(const QJsonObject &json, ImageCompletion complete);

private:
    CloudSites m_site;
};
