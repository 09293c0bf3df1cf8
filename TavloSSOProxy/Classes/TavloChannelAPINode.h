/*
 * Represents one stage of the channel service as a small value, with a factory for each of the six
 * ChannelSites cases. The stage is the only state, and set_site can replace it after construction.
 * Host lookups are static and independent of it.
 */
#pragma once
// The channel service. Defined for completeness of the stage tables; nothing sends to it.
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include <QStringList>

class TavloChannelAPINode
{
public:
    explicit TavloChannelAPINode(ChannelSites site) : m_site(site) {}

    ChannelSites _site() const { return m_site; }
    void set_site(ChannelSites site) { m_site = site; }

    static TavloChannelAPINode productionNode() { return TavloChannelAPINode(ChannelSites::production); }
    static TavloChannelAPINode preNode() { return TavloChannelAPINode(ChannelSites::pre); }
    static TavloChannelAPINode alphaNode() { return TavloChannelAPINode(ChannelSites::alpha); }
    static TavloChannelAPINode preAlphaNode() { return TavloChannelAPINode(ChannelSites::preAlpha); }
    static TavloChannelAPINode devNode() { return TavloChannelAPINode(ChannelSites::dev); }
    static TavloChannelAPINode localNode() { return TavloChannelAPINode(ChannelSites::local); }

    static QString productionHost();
    static QString preHost();
    static QString alphaHost();
    static QString preAlphaHost();
    static QString devHost();
    static QString localHost(); // the only host with a port, ":8000"
    // Being static, this ignores m_site; a caller that wants the host of a node's current stage
    // passes node._site().
    static QString hostForSite(ChannelSites site);
    static QStringList allSites();
    static TavloChannelAPINode correspondingNode(const QString &url);

private:
    ChannelSites m_site;
};
