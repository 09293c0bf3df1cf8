/*
 * Represents one stage of the web sign-in service as a small value whose only state is its
 * AuthSites case. The host lookups are static and do not see that state, so a caller holding a
 * node passes its _site() to hostForSite. set_site changes just the node it is called on.
 */
#pragma once
// The auth service: the web sign-in and sign-out pages.
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include <QStringList>

class TavloAuthAPINode
{
public:
    explicit TavloAuthAPINode(AuthSites site) : m_site(site) {}

    AuthSites _site() const { return m_site; }
    void set_site(AuthSites site) { m_site = site; }

    static TavloAuthAPINode productionNode() { return TavloAuthAPINode(AuthSites::production); }
    static TavloAuthAPINode alphaNode() { return TavloAuthAPINode(AuthSites::alpha); }
    static TavloAuthAPINode devNode() { return TavloAuthAPINode(AuthSites::dev); }

    static QString productionHost();
    static QString alphaHost();
    static QString devHost();
    static QString hostForSite(AuthSites site);
    static QStringList allSites();
    static TavloAuthAPINode correspondingNode(const QString &url);

    static QString ssoLoginAPIPath();  // "oauth/tavlo"
    static QString ssoLogoutAPIPath(); // "oauth/tavlo_logout"

private:
    AuthSites m_site;
};
