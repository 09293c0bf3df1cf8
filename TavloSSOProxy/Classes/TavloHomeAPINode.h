/*
 * Pairs a HomeSites value with static lookups for the host text of each stage, so a caller can
 * carry the chosen site around as a node or ask for a host without making one.
 */
#pragma once
// The maker's home web site.
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include <QStringList>

class TavloHomeAPINode
{
public:
    // Being explicit, it keeps a bare HomeSites value from turning into a node unnoticed.
    explicit TavloHomeAPINode(HomeSites site) : m_site(site) {}

    HomeSites _site() const { return m_site; }
    void set_site(HomeSites site) { m_site = site; }

    static TavloHomeAPINode productionNode() { return TavloHomeAPINode(HomeSites::production); }
    static TavloHomeAPINode alphaNode() { return TavloHomeAPINode(HomeSites::alpha); }
    static TavloHomeAPINode developNode() { return TavloHomeAPINode(HomeSites::develop); }

    static QString productionHost();
    static QString alphaHost();
    static QString devHost(); // the host of stage `develop`
    static QString hostForSite(HomeSites site);
    static QStringList allSites();

private:
    HomeSites m_site;
};
